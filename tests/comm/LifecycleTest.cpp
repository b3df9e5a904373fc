// Opening and closing: the device calls and their order, the errors, the worker's start and
// end, and closing from inside a handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "CommFixture.h"

namespace flashmon::testing {
namespace {

using Names = std::vector<std::string>;

std::uintptr_t Num(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

TEST_F(CommTest, OpenCallsTheDeviceInOrder) {
    Comm->SetDeviceName("Com1");
    Comm->SetMonitorEvents({TCommEventType::evRxChar});
    Fake.ClearCalls();
    Comm->Open();
    EXPECT_TRUE(Comm->Enabled());
    ASSERT_TRUE(PumpUntil([&] { return Fake.WaitPending(); }));

    auto main = std::this_thread::get_id();
    EXPECT_EQ(Fake.NamesOn(main),
              (Names{"CreateFileA", "GetFileType", "SetCommMask", "SetCommTimeouts", "SetupComm",
                     "GetCommState", "SetCommState", "SetupComm", "SetCommMask"}));
    auto calls = Fake.Calls();
    EXPECT_EQ(calls[0].Args, (std::vector<std::uintptr_t>{4, 0xC0000000u, 0, 0, 3, 0x40000080u, 0}));
    auto masks = Fake.CallsNamed("SetCommMask");
    EXPECT_EQ(masks[0].Args[1], 0x1FFu);  // all nine until the worker narrows it
    EXPECT_EQ(masks[1].Args[1], EV_RXCHAR);
    // The worker makes its own event object and waits on the device.
    std::vector<std::string> worker;
    for (auto& c : calls)
        if (c.Thread != main) worker.push_back(c.Name);
    EXPECT_EQ(worker, (Names{"CreateEventA", "WaitCommEvent", "WaitForSingleObject"}));
}

TEST_F(CommTest, CloseStopsTheWorkerBeforeClosingTheDevice) {
    OpenClean();
    Comm->Close();
    EXPECT_FALSE(Comm->Enabled());
    EXPECT_FALSE(Fake.DeviceOpen());
    auto calls = Fake.Calls();
    auto at = [&](const std::string& name, std::uintptr_t arg) {
        return std::find_if(calls.begin(), calls.end(), [&](const FakeCall& c) {
                   return c.Name == name && !c.Args.empty() && c.Args.back() == arg;
               }) - calls.begin();
    };
    auto purge = at("PurgeComm", 0x0F);
    auto closeDevice = at("CloseHandle", Num(FakeDevice::Device));
    ASSERT_LT(purge, static_cast<long>(calls.size()));
    ASSERT_LT(closeDevice, static_cast<long>(calls.size()));
    EXPECT_LT(purge, closeDevice);
    EXPECT_NE(calls[purge].Thread, std::this_thread::get_id());  // the worker's exit step
    EXPECT_EQ(calls[closeDevice].Thread, std::this_thread::get_id());
    // The worker closed its event object; nothing touched the device after it was closed.
    EXPECT_EQ(Fake.OpenEvents(), 2);  // the component's two transfer events remain
    for (auto i = closeDevice + 1; i < static_cast<long>(calls.size()); ++i)
        EXPECT_NE(calls[i].Args.empty() ? 0 : calls[i].Args[0], Num(FakeDevice::Device))
            << calls[i].Name;
    // Closing a closed port does nothing.
    Fake.ClearCalls();
    Comm->Close();
    EXPECT_TRUE(Fake.Calls().empty());
}

TEST_F(CommTest, OpenFailuresThatAreNotErrors) {
    struct Case {
        const char* Name;
        std::function<void(FakeDevice&, TComm&)> Arrange;
        Names Expected;
    };
    const Case cases[] = {
        {"no such device", [](FakeDevice& f, TComm&) { f.DeviceExists = false; },
         {"CreateFileA"}},
        {"empty name", [](FakeDevice& f, TComm& c) {
             c.SetDeviceName("");
             f.Refuse("CreateFileA", ERROR_FILE_NOT_FOUND);
         }, {"CreateFileA"}},
        {"not a character device", [](FakeDevice& f, TComm&) { f.FileType = FILE_TYPE_DISK; },
         {"CreateFileA", "GetFileType", "CloseHandle"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FakeDevice fake;
        TComm comm(nullptr, fake);
        c.Arrange(fake, comm);
        fake.ClearCalls();
        EXPECT_NO_THROW(comm.Open());
        EXPECT_FALSE(comm.Enabled());
        EXPECT_EQ(fake.Names(), c.Expected);
        EXPECT_FALSE(fake.DeviceOpen());
    }
}

TEST_F(CommTest, SecondOpenRaisesAndChangesNothing) {
    OpenClean();
    try {
        Comm->Open();
        FAIL() << "no error raised";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "Port already assigned (open) (Error: -1)");
    }
    EXPECT_TRUE(Comm->Enabled());
    EXPECT_TRUE(Fake.Calls().empty());
    EXPECT_THROW(Comm->CheckOpen(), ECommError);
    Comm->Close();
    EXPECT_NO_THROW(Comm->CheckOpen());
}

TEST_F(CommTest, RefusedSettingsDuringOpenLeaveItOpenWithoutEvents) {
    struct Case {
        const char* Operation;
        DWORD Error;
        const char* Message;
    };
    const Case cases[] = {
        {"SetCommState", 87, "Error updating DataControlBlock (Error: 87)"},
        {"SetCommTimeouts", 31, "Error updating CommTimeouts (Error: 31)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Operation);
        FakeDevice fake;
        TComm comm(nullptr, fake);
        fake.Refuse(c.Operation, c.Error);
        try {
            comm.Open();
            FAIL() << "no error raised";
        } catch (const ECommError& e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
        EXPECT_TRUE(comm.Enabled());
        EXPECT_TRUE(fake.DeviceOpen());
        EXPECT_TRUE(fake.CallsNamed("WaitCommEvent").empty());  // no worker
        // The lock was released on the way out.
        std::thread other([&] {
            comm.Lock();
            comm.Unlock();
        });
        other.join();
        fake.ClearCalls();
        EXPECT_NO_THROW(comm.Close());
        EXPECT_FALSE(comm.Enabled());
        EXPECT_FALSE(fake.DeviceOpen());
    }
}

TEST_F(CommTest, RefusedBufferSizesRaiseOnlyOnceTheWorkerRuns) {
    Fake.Refuse("SetupComm", 5);
    Comm->OnComStatEvent = [](TObject*, DWORD, COMSTAT) {};
    try {
        Comm->Open();
        FAIL() << "no error raised";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "Error initializing Read/Write Buffers (Error: 5)");
    }
    EXPECT_TRUE(Comm->Enabled());
    // The worker was started and serves the port.
    EXPECT_TRUE(Fake.WaitUntil([&] { return Fake.WaitPending(); }));
    bool seen = false;
    Comm->OnRxChar = [&](TObject*, DWORD) { seen = true; };
    Fake.Stat.cbInQue = 1;
    Fake.RaiseEvent(EV_RXCHAR);
    EXPECT_TRUE(PumpUntil([&] { return seen; }));
}

TEST_F(CommTest, ReopenGetsANewWorkerAndOldEventsReachNoHandler) {
    int calls = 0;
    Comm->OnComStatEvent = [&](TObject*, DWORD, COMSTAT) { ++calls; };
    WakeCounter queued;
    Comm->Open();
    ASSERT_TRUE(PumpUntil([&] { return Fake.WaitPending(); }));
    Fake.RaiseEvent(EV_RXCHAR);
    while (queued.Count == 0) std::this_thread::yield();  // the worker is blocked in its hand-over
    Comm->Close();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(CheckSynchronize(0));

    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    ASSERT_TRUE(PumpUntil([&] { return Fake.WaitPending(); }));
    // A second worker made its own wait event; the first one's is closed.
    std::vector<std::uintptr_t> workerEvents;
    for (auto& c : Fake.CallsNamed("CreateEventA"))
        if (c.Thread != std::this_thread::get_id()) workerEvents.push_back(c.Args.size());
    EXPECT_EQ(workerEvents.size(), 2u);
    EXPECT_EQ(Fake.OpenEvents(), 3);  // the component's two and the new worker's
    Fake.RaiseEvent(EV_RXCHAR);
    EXPECT_TRUE(PumpUntil([&] { return calls == 1; }));
}

TEST_F(CommTest, CyclesWithEventsInFlightLeaveNothingOpen) {
    // Close lands at every stage of the worker: waiting, handing over, just released,
    // pausing after a refused wait, and reporting or past reporting a device gone.
    int handled = 0;
    Comm->OnComStatEvent = [&](TObject*, DWORD, COMSTAT) { ++handled; };
    Comm->OnDeviceLost = [&](TObject*) { ++handled; };
    Comm->SetSuspendTime(1);
    for (int i = 0; i < 100; ++i) {
        const DWORD refusal = i % 8 == 0 ? ERROR_GEN_FAILURE : ERROR_INVALID_PARAMETER;
        Fake.Refuse("WaitCommEvent", refusal, i % 4 == 0 ? -1 : 0);
        Comm->Open();
        ASSERT_TRUE(Comm->Enabled());
        if (i % 2) Fake.RaiseEvent(EV_RXCHAR);
        if (i % 3 == 0) CheckSynchronize(1);
        Comm->Close();
        ASSERT_FALSE(Fake.DeviceOpen());
        ASSERT_EQ(Fake.OpenEvents(), 2) << "a worker's event object left open";
    }
    EXPECT_FALSE(CheckSynchronize(0));  // no hand-over outlives its Close
}

TEST_F(CommTest, DestroyingAnOpenComponentClosesTheDevice) {
    OpenClean();
    Comm.reset();
    EXPECT_FALSE(Fake.DeviceOpen());
    EXPECT_EQ(Fake.OpenEvents(), 0);
    EXPECT_FALSE(Fake.CallsNamed("PurgeComm").empty());
}

TEST_F(CommTest, OwnerDestroysItsComponents) {
    auto owner = std::make_unique<TComponent>(nullptr);
    auto* owned = new TComm(owner.get(), Fake);
    owned->Open();
    ASSERT_TRUE(Fake.DeviceOpen());
    owner.reset();
    EXPECT_FALSE(Fake.DeviceOpen());
}

// A handler closes (or destroys) the component while its worker is blocked in that very
// hand-over: no deadlock, the device is purged and closed before Close returns (the worker
// touches it no more), so the port opens again at once, also from that same handler.
struct CloseFromHandlerCase {
    const char* Name;
    bool Destroy;
    bool OpenAgainInHandler;
};

class CloseFromHandler : public CommTest,
                         public ::testing::WithParamInterface<CloseFromHandlerCase> {};

TEST_P(CloseFromHandler, NeitherDeadlocksNorKeepsTheDevice) {
    Comm->Open();
    ASSERT_TRUE(PumpUntil([&] {
        return Fake.WaitPending() && !Fake.CallsNamed("WaitForSingleObject").empty();
    }));
    const std::thread::id worker = Fake.CallsNamed("WaitForSingleObject").front().Thread;
    Fake.ClearCalls();
    const CloseFromHandlerCase& param = GetParam();
    int received = 0;
    int laterHandler = 0;
    bool deviceOpenAfterClose = true;
    bool enabledAfterOpen = false;
    Comm->OnRxChar = [&](TObject*, DWORD) {
        if (++received > 1) return;
        if (param.Destroy) {
            Comm.reset();
        } else {
            Comm->Close();
        }
        deviceOpenAfterClose = Fake.DeviceOpen();
        if (param.OpenAgainInHandler) {
            Comm->Open();
            enabledAfterOpen = Comm->Enabled();
        }
    };
    Comm->OnComStatEvent = [&](TObject*, DWORD, COMSTAT) { ++laterHandler; };
    Fake.Stat.cbInQue = 2;
    Fake.RaiseEvent(EV_RXCHAR);
    {
        Watchdog watchdog("a handler closing its own port");
        ASSERT_TRUE(PumpUntil([&] { return received == 1; }));
    }
    EXPECT_FALSE(deviceOpenAfterClose);
    EXPECT_EQ(laterHandler, 0);  // nothing more of the closed opening was raised
    // The old worker closes its own event object and ends; it never touches the device again.
    const int componentEvents = param.Destroy ? 0 : 2;
    const int newWorker = param.OpenAgainInHandler ? 1 : 0;
    ASSERT_TRUE(Fake.WaitUntil([&] { return Fake.OpenEvents() == componentEvents + newWorker; }));
    auto calls = Fake.Calls();
    auto purge = std::find_if(calls.begin(), calls.end(),
                              [](auto& c) { return c.Name == "PurgeComm"; });
    auto close = std::find_if(calls.begin(), calls.end(), [](auto& c) {
        return c.Name == "CloseHandle" && c.Args[0] == Num(FakeDevice::Device);
    });
    ASSERT_NE(close, calls.end());
    EXPECT_LT(purge, close);  // the exit step, done for the worker, then the close
    for (auto c = purge; c != calls.end(); ++c) {
        if (c->Thread == worker) {
            EXPECT_NE(c->Args.empty() ? 0 : c->Args[0], Num(FakeDevice::Device)) << c->Name;
        }
    }
    if (param.Destroy) return;
    if (param.OpenAgainInHandler) {
        EXPECT_TRUE(enabledAfterOpen);
    } else {
        EXPECT_FALSE(Comm->Enabled());
        Comm->Open();  // at once, with no waiting for the old worker
        EXPECT_TRUE(Comm->Enabled());
    }
    // The new opening has a worker of its own that serves the port.
    ASSERT_TRUE(PumpUntil([&] { return Fake.WaitPending(); }));
    Fake.RaiseEvent(EV_RXCHAR);
    EXPECT_TRUE(PumpUntil([&] { return received == 2 && laterHandler == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Comm, CloseFromHandler,
    ::testing::Values(CloseFromHandlerCase{"Close", false, false},
                      CloseFromHandlerCase{"CloseThenOpen", false, true},
                      CloseFromHandlerCase{"Destroy", true, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// Two ports: a handler of A closes or destroys B while B's own hand-over waits behind A's in
// the queue. B's Close must find it there (it calls nothing now) to let B's worker end.
class ClosingAnotherPort : public ::testing::TestWithParam<bool> {};

TEST_P(ClosingAnotherPort, FromAHandlerReturns) {
    const bool destroy = GetParam();
    FakeDevice fakeA, fakeB;
    TComm a(nullptr, fakeA);
    auto b = std::make_unique<TComm>(nullptr, fakeB);
    bool bHandled = false;
    b->OnComStatEvent = [&](TObject*, DWORD, COMSTAT) { bHandled = true; };
    bool aHandled = false;
    a.OnComStatEvent = [&](TObject*, DWORD, COMSTAT) {
        aHandled = true;
        if (destroy) b.reset();
        else b->Close();
    };
    a.Open();
    b->Open();
    ASSERT_TRUE(fakeA.WaitUntil([&] { return fakeA.WaitPending() && fakeB.WaitPending(); }));
    WakeCounter queued;
    fakeA.RaiseEvent(EV_RXCHAR);
    ASSERT_TRUE(fakeA.WaitUntil([&] { return queued.Count == 1; }));
    fakeB.RaiseEvent(EV_RXCHAR);
    ASSERT_TRUE(fakeB.WaitUntil([&] { return queued.Count == 2; }));
    {
        Watchdog watchdog("a handler of one port closing another");
        EXPECT_TRUE(CheckSynchronize(0));
    }
    EXPECT_TRUE(aHandled);
    EXPECT_FALSE(bHandled);
    EXPECT_FALSE(fakeB.DeviceOpen());
    EXPECT_EQ(fakeB.OpenEvents(), destroy ? 0 : 2);  // B's worker has ended
    EXPECT_TRUE(a.Enabled());
    EXPECT_FALSE(CheckSynchronize(0));
}

INSTANTIATE_TEST_SUITE_P(Comm, ClosingAnotherPort, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Destroy" : "Close"; });

// A worker that cannot be made: Open raises the component's own error and leaves the port
// closed, and the port opens normally once threads can be made again.
TEST_F(CommTest, FailedWorkerStartRaisesAndClosesThePort) {
    SetThreadLauncher([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    try {
        Comm->Open();
        ADD_FAILURE() << "no error raised";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(),
                     "Error starting the port's event thread; the port is closed, open it again "
                     "once other programs have ended (Error: -1)");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not the component's error: " << e.what();
    }
    SetThreadLauncher(nullptr);
    EXPECT_FALSE(Comm->Enabled());
    EXPECT_FALSE(Fake.DeviceOpen());
    {
        Watchdog watchdog("closing after a failed worker start");
        Comm->Close();
    }
    OpenClean();
    Fake.RaiseEvent(EV_RXCHAR);
    bool handled = false;
    Comm->OnComStatEvent = [&](TObject*, DWORD, COMSTAT) { handled = true; };
    EXPECT_TRUE(PumpUntil([&] { return handled; }));
}

// Whatever way a worker or a handler fails, Close and the destructor still return, and the
// worker's exit steps run.
struct FailureCase {
    const char* Name;
    bool WorkerThrows;    // the device services raise in the worker's wait
    bool HandlerThrows;   // a handler raises during the hand-over
    bool HandlerCloses;   // ... after closing the port
    bool Destroy;         // then the component is destroyed rather than closed
};

class FailingWorkerOrHandler : public CommTest,
                               public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingWorkerOrHandler, CloseAndDestructorReturn) {
    const FailureCase& c = GetParam();
    if (c.WorkerThrows) {
        Fake.Throw("WaitCommEvent");
        Comm->Open();
        ASSERT_TRUE(Fake.WaitUntil([&] { return !Fake.CallsNamed("WaitCommEvent").empty(); }));
    } else {
        OpenClean();
        Comm->OnRxChar = [&](TObject*, DWORD) {
            if (c.HandlerCloses) Comm->Close();
            throw Exception("handler failed");
        };
        Fake.Stat.cbInQue = 1;
        Fake.RaiseEvent(EV_RXCHAR);
        bool thrown = false;
        ASSERT_TRUE(PumpUntil([&] {
            try {
                CheckSynchronize(5);
            } catch (const Exception&) {
                thrown = true;
            }
            return thrown;
        }));
    }
    {
        Watchdog watchdog(c.Name);
        if (c.Destroy) Comm.reset();
        else Comm->Close();
    }
    EXPECT_FALSE(Fake.DeviceOpen());
    EXPECT_FALSE(Fake.CallsNamed("PurgeComm").empty());  // the worker's exit steps ran
    if (!c.Destroy) {
        EXPECT_FALSE(Comm->Enabled());
    }
    EXPECT_TRUE(Fake.WaitUntil([&] { return Fake.OpenEvents() == (c.Destroy ? 0 : 2); }));
}

INSTANTIATE_TEST_SUITE_P(
    Comm, FailingWorkerOrHandler,
    ::testing::Values(FailureCase{"WorkerThrowsThenClose", true, false, false, false},
                      FailureCase{"WorkerThrowsThenDestroy", true, false, false, true},
                      FailureCase{"HandlerThrowsThenClose", false, true, false, false},
                      FailureCase{"HandlerClosesAndThrows", false, true, true, false},
                      FailureCase{"HandlerThrowsThenDestroy", false, true, false, true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CommTest, HandlerExceptionReachesTheHostAndTheWorkerGoesOn) {
    OpenClean();
    int received = 0;
    Comm->OnRxChar = [&](TObject*, DWORD) {
        if (++received == 1) throw Exception("bad line");
    };
    Fake.Stat.cbInQue = 1;
    Fake.RaiseEvent(EV_RXCHAR);
    bool thrown = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!thrown && std::chrono::steady_clock::now() < until) {
        try {
            CheckSynchronize(5);
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "bad line");
            thrown = true;
        }
    }
    ASSERT_TRUE(thrown);
    Fake.RaiseEvent(EV_RXCHAR);
    EXPECT_TRUE(PumpUntil([&] { return received == 2; }));
}

TEST_F(CommTest, FailingWaitsPauseInsteadOfSpinning) {
    Comm->SetSuspendTime(20);
    Fake.Refuse("WaitCommEvent", ERROR_INVALID_PARAMETER);  // refused, the device still there
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto waits = Fake.CallsNamed("WaitCommEvent").size();
    // 200 ms at one wait per 20 ms; a spinning worker makes thousands.
    EXPECT_GE(waits, 2u);
    EXPECT_LE(waits, 20u);
    // Closing does not wait out the pause.
    auto start = std::chrono::steady_clock::now();
    Comm->SetSuspendTime(60000);  // dropped: open
    Comm->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(Fake.DeviceOpen());
}

TEST_F(CommTest, LongPauseEndsAtClose) {
    Comm->SetSuspendTime(60000);
    Fake.Refuse("WaitCommEvent", ERROR_INVALID_PARAMETER);
    Comm->Open();
    ASSERT_TRUE(Fake.WaitUntil([&] { return !Fake.CallsNamed("WaitCommEvent").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = std::chrono::steady_clock::now();
    Comm->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(CommErrors, MessageHasTheCodeInPlaceOfTheFormat) {
    struct Case {
        const char* Text;
        std::int32_t Code;
        const char* Message;
    };
    const Case cases[] = {
        {"Error updating DataControlBlock (Error: %d)", 87,
         "Error updating DataControlBlock (Error: 87)"},
        {"Port not open (Error: %d)", -1, "Port not open (Error: -1)"},
        {"EscapeCommFunction failure (Error: %d)", 2147483647,
         "EscapeCommFunction failure (Error: 2147483647)"},
    };
    for (const Case& c : cases) {
        try {
            RaiseCommError(c.Text, c.Code);
            FAIL() << "returned";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
    }
}

TEST_F(CommTest, LockIsReentrantAndLeftOncePerEntry) {
    Comm->Lock();
    Comm->Lock();
    Comm->Unlock();
    std::atomic<bool> taken{false};
    std::thread other([&] {
        Comm->Lock();
        taken = true;
        Comm->Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken);  // still held once
    Comm->Unlock();
    other.join();
    EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace flashmon::testing
