// A device that goes away while the port is open: the host hears it once, on the main thread;
// the worker then stops waiting (no spin, no second report) until the port is closed, and the
// port opens again once the device is back.
#include <gtest/gtest.h>

#include <algorithm>

#include "CommFixture.h"

namespace flashmon::testing {
namespace {

using std::chrono::milliseconds;

struct LostCase {
    const char* Name;
    DWORD FirstError;    // how the outstanding wait ends (0: it does not end; later waits are refused)
    DWORD SecondError;   // every later wait is refused with this
    bool Lost;           // the host is told the device has gone
    int HandedOver;      // ordinary hand-overs (OnComStatEvent) before that
};

class DeviceLost : public CommTest, public ::testing::WithParamInterface<LostCase> {
protected:
    // Events heard by the host, with the thread they came on.
    int Lost = 0;
    int ComStat = 0;
    std::vector<std::thread::id> LostThreads;
    TObject* LostSender = nullptr;

    void Listen() {
        Comm->OnDeviceLost = [this](TObject* Sender) {
            ++Lost;
            LostThreads.push_back(std::this_thread::get_id());
            LostSender = Sender;
        };
        Comm->OnComStatEvent = [this](TObject*, DWORD, COMSTAT) { ++ComStat; };
    }
    std::size_t WorkerCalls(std::thread::id Main) {
        std::size_t n = 0;
        for (auto& c : Fake.Calls())
            if (c.Thread != Main) ++n;
        return n;
    }
};

TEST_P(DeviceLost, HostHearsItOnceAndTheWorkerGoesQuiet) {
    const LostCase& c = GetParam();
    Listen();
    Comm->SetSuspendTime(1);
    OpenClean();
    if (c.FirstError) {
        // A driver ends the pending wait; later waits fail at once.
        Fake.FailWait(c.FirstError, false);
        Fake.Refuse("WaitCommEvent", c.SecondError);
    } else {
        Fake.Refuse("WaitCommEvent", c.SecondError);
        Fake.FailWait(ERROR_SUCCESS, false);  // the current wait ends; the next is refused
    }
    const auto main = std::this_thread::get_id();
    if (c.Lost) {
        ASSERT_TRUE(PumpUntil([&] { return Lost == 1; }));
    } else {
        ASSERT_TRUE(PumpUntil([&] { return ComStat >= 1; }));
    }
    // Whatever follows, over a while: nothing more is reported, and a worker that heard the
    // device go makes no further calls at all.
    const std::size_t callsThen = WorkerCalls(main);
    PumpUntil([] { return false; }, milliseconds(300));
    if (c.Lost) {
        EXPECT_EQ(Lost, 1);
        EXPECT_EQ(ComStat, c.HandedOver);
        EXPECT_EQ(LostThreads, std::vector<std::thread::id>{main});
        EXPECT_EQ(LostSender, Comm.get());
        EXPECT_EQ(WorkerCalls(main), callsThen) << "the worker goes on calling the device";
        EXPECT_TRUE(Comm->Enabled()) << "the port stays open until its host closes it";
    } else {
        EXPECT_EQ(Lost, 0);
        EXPECT_GT(WorkerCalls(main), callsThen) << "a refused wait is tried again";
    }

    // The host closes the port (promptly, though the worker sleeps), the device comes back,
    // and the port opens and works again.
    const auto start = std::chrono::steady_clock::now();
    Comm->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(Fake.DeviceOpen());
    Fake.Refuse("WaitCommEvent", 0, 0);
    int received = 0;
    Comm->OnRxChar = [&](TObject*, DWORD) { ++received; };
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    ASSERT_TRUE(PumpUntil([&] { return Fake.WaitPending(); }));
    Fake.Stat.cbInQue = 1;
    Fake.RaiseEvent(EV_RXCHAR);
    EXPECT_TRUE(PumpUntil([&] { return received == 1; }));
    EXPECT_EQ(Lost, c.Lost ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Comm, DeviceLost,
    ::testing::Values(
        LostCase{"PendingWaitEndsWithGenFailure", ERROR_GEN_FAILURE, ERROR_GEN_FAILURE, true, 0},
        LostCase{"PendingWaitEndsWithDeviceRemoved", ERROR_DEVICE_REMOVED, ERROR_DEVICE_REMOVED,
                 true, 0},
        LostCase{"NextWaitRefusedBadCommand", 0, ERROR_BAD_COMMAND, true, 1},
        LostCase{"NextWaitRefusedNotConnected", 0, ERROR_DEVICE_NOT_CONNECTED, true, 1},
        LostCase{"NextWaitRefusedAccessDeniedOnTheOpenHandle", 0, ERROR_ACCESS_DENIED, true, 1},
        // Aborted alone is a purge or a close, not a device gone: it is handed over as ever.
        LostCase{"AbortedThenRefusedGenFailure", ERROR_OPERATION_ABORTED, ERROR_GEN_FAILURE, true,
                 1},
        LostCase{"WaitRefusedInvalidParameter", 0, ERROR_INVALID_PARAMETER, false, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

// The host's own way: it closes the port from inside the report (the worker is blocked in that
// very hand-over) and opens it again later.
TEST_F(CommTest, CloseFromTheDeviceLostHandler) {
    int lost = 0;
    bool deviceOpenAfterClose = true;
    Comm->OnDeviceLost = [&](TObject*) {
        ++lost;
        Comm->Close();
        deviceOpenAfterClose = Fake.DeviceOpen();
    };
    OpenClean();
    Fake.FailWait(ERROR_GEN_FAILURE, true);
    {
        Watchdog watchdog("closing the port from its device-lost report");
        ASSERT_TRUE(PumpUntil([&] { return lost == 1; }));
    }
    EXPECT_FALSE(deviceOpenAfterClose);
    EXPECT_FALSE(Comm->Enabled());
    // The old worker ends by itself and closes its event object.
    ASSERT_TRUE(Fake.WaitUntil([&] { return Fake.OpenEvents() == 2; }));

    Fake.Refuse("WaitCommEvent", 0, 0);  // back again
    int received = 0;
    Comm->OnRxChar = [&](TObject*, DWORD) { ++received; };
    Comm->Open();
    ASSERT_TRUE(PumpUntil([&] { return Fake.WaitPending(); }));
    Fake.Stat.cbInQue = 3;
    Fake.RaiseEvent(EV_RXCHAR);
    EXPECT_TRUE(PumpUntil([&] { return received == 1; }));
    EXPECT_EQ(lost, 1);
}

// A report still on its way when the host closes the port belongs to an opening that has
// ended: it reaches no handler.
TEST_F(CommTest, CloseBeforeTheReportArrivesDropsIt) {
    int lost = 0;
    Comm->OnDeviceLost = [&](TObject*) { ++lost; };
    OpenClean();
    {
        WakeCounter wakes;
        Fake.FailWait(ERROR_GEN_FAILURE, true);
        ASSERT_TRUE(Fake.WaitUntil([&] { return wakes.Count.load() == 1; }));  // report queued
        Comm->Close();
    }
    EXPECT_FALSE(Fake.DeviceOpen());
    PumpUntil([] { return false; }, milliseconds(50));
    EXPECT_EQ(lost, 0);
    EXPECT_FALSE(CheckSynchronize(0));
}

// A read or write finds the device gone before the worker's wait does (Wine's serial driver
// never ends the wait): the host hears it once, after the call has returned, never inside it.
TEST_F(CommTest, AReadOrWriteThatFindsTheDeviceGoneReportsItOnce) {
    struct Case {
        const char* Name;
        bool Write;
        FakeTransfer Device;
        bool Lost;
    };
    const Case cases[] = {
        {"write refused, device failure", true, {FALSE, ERROR_GEN_FAILURE, 0, {}}, true},
        {"write refused, not ready (Wine)", true, {FALSE, ERROR_NOT_READY, 0, {}}, true},
        {"write fails after start, not connected", true,
         {FALSE, ERROR_IO_PENDING, 0, {{FALSE, ERROR_DEVICE_NOT_CONNECTED, 0}}}, true},
        {"read refused, bad command", false, {FALSE, ERROR_BAD_COMMAND, 0, {}}, true},
        {"read fails after start, removed", false,
         {FALSE, ERROR_IO_PENDING, 0, {{FALSE, ERROR_DEVICE_REMOVED, 0}}}, true},
        {"write times out: the device is there", true,
         {FALSE, ERROR_IO_PENDING, 0, {{FALSE, ERROR_TIMEOUT, 0}}}, false},
        {"read refused, invalid parameter", false, {FALSE, ERROR_INVALID_PARAMETER, 0, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        int lost = 0;
        bool inCall = false;
        bool raisedInCall = false;
        Comm->OnDeviceLost = [&](TObject* Sender) {
            ++lost;
            raisedInCall |= inCall;
            EXPECT_EQ(Sender, Comm.get());
        };
        Fake.Refuse("WaitCommEvent", 0, 0);
        OpenClean();
        char buffer[4] = {};
        inCall = true;
        if (c.Write) {
            Fake.NextWrite = c.Device;
            EXPECT_EQ(Comm->Write("ab", 2), 0);
            Fake.NextWrite = c.Device;
            Comm->Write("cd", 2);  // a second failure is no second report
        } else {
            Fake.NextRead = c.Device;
            EXPECT_EQ(Comm->Read(buffer, 4), 0);
        }
        inCall = false;
        EXPECT_EQ(lost, 0);
        PumpUntil([&] { return lost > 0; }, std::chrono::milliseconds(c.Lost ? 5000 : 100));
        EXPECT_EQ(lost, c.Lost ? 1 : 0);
        EXPECT_FALSE(raisedInCall);
        // The worker's wait fails as well later on: still the one report.
        Fake.FailWait(ERROR_GEN_FAILURE, true);
        PumpUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(lost, 1);
        Comm->Close();
    }
}

// The port is closed, or the component destroyed, before a queued report arrives: it reaches
// no handler and touches nothing.
TEST_F(CommTest, AQueuedReportOfAClosedOrDestroyedPortIsDropped) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        if (!Comm) Comm = std::make_unique<TComm>(nullptr, Fake);
        int lost = 0;
        Comm->OnDeviceLost = [&](TObject*) { ++lost; };
        OpenClean();
        Fake.NextWrite = {FALSE, ERROR_GEN_FAILURE, 0, {}};
        Comm->Write("x", 1);
        if (destroy) {
            Comm.reset();
        } else {
            Comm->Close();
        }
        PumpUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(lost, 0);
    }
}

}  // namespace
}  // namespace flashmon::testing
