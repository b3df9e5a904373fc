/*
 * Tests the event side of the device services: waits for comm events, their release, hang-ups,
 * event objects and the error code kept for each thread. Most tests share one pattern: set a mask,
 * start an overlapped wait, let the board end of a pty act, then check the event, the mask and the
 * error. The event is manual-reset, so a test resets it before it relies on a further wait being
 * pending. The later tests put waits on threads of their own and measure how promptly they end and
 * how much processor time they use.
 */
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "PtyFixture.h"

namespace flashmon::device::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Adds user and system time of the whole process, all threads included, so work done by threads
// inside the services counts too.
long CpuMicroseconds() {
    rusage r {};
    getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

class EventTest : public PtyTest {
protected:
    // The pty must exist before its slave is opened, and the slave must be open before the
    // timeouts can be set on its handle.
    void SetUp() override {
        PtyTest::SetUp();
        OpenSlave();
        // Manual reset and not signalled at first: once a wait has completed, the event stays set
        // until a test resets it.
        ov_.hEvent = services_.CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // The largest interval with zero totals makes a read return at once with whatever has
        // already arrived, even if that is nothing.
        SetTimeouts(0xFFFFFFFF, 0, 0);
    }
    void TearDown() override {
        PtyTest::TearDown();  // closes the device first: nothing may still signal the event
        services_.CloseHandle(ov_.hEvent);
    }
    // Starts a wait that must not complete at once.
    void StartPendingWait() {
        // A value that no test expects, so a mask checked later must have been written when the
        // wait completed.
        mask_ = 0xDEAD;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_FALSE(services_.WaitCommEvent(handle_, &mask_, &ov_));
        ASSERT_EQ(services_.GetLastError(), ERROR_IO_PENDING);
    }
    // Does not reset the event: after WAIT_OBJECT_0 a second call returns at once as well.
    DWORD Await(DWORD ms = 1000) { return services_.WaitForSingleObject(ov_.hEvent, ms); }

    // The service writes to these while a wait is outstanding, so they are members that outlive
    // any single helper call.
    OVERLAPPED ov_ {};
    DWORD mask_ = 0;
};

TEST_F(EventTest, ReceivedCharactersAreReportedOncePerArrival) {
    ASSERT_TRUE(services_.SetCommMask(handle_, EV_RXCHAR));
    StartPendingWait();
    DWORD n = 0;
    // Without waiting, a result asked for too early is an error of its own and not a finished wait
    // with an empty mask.
    EXPECT_FALSE(services_.GetOverlappedResult(handle_, &ov_, &n, FALSE));
    EXPECT_EQ(services_.GetLastError(), ERROR_IO_INCOMPLETE);

    FromBoard("x");
    ASSERT_EQ(Await(), WAIT_OBJECT_0);
    EXPECT_EQ(mask_, EV_RXCHAR);
    EXPECT_TRUE(services_.GetOverlappedResult(handle_, &ov_, &n, TRUE));

    // The byte is still unread: that alone is no new event.
    ASSERT_TRUE(services_.ResetEvent(ov_.hEvent));
    StartPendingWait();
    EXPECT_EQ(Await(200), WAIT_TIMEOUT);
    FromBoard("y");
    ASSERT_EQ(Await(), WAIT_OBJECT_0);
    EXPECT_EQ(mask_, EV_RXCHAR);
    // Neither report consumed anything: both "x" and "y" are still in the input queue.
    EXPECT_EQ(InQueueReaching(2), 2u);

    // GetOverlappedResult with wait returns only once the wait has completed.
    ASSERT_TRUE(services_.ResetEvent(ov_.hEvent));
    StartPendingWait();
    std::thread board([&] {
        std::this_thread::sleep_for(milliseconds(100));
        FromBoard("z");
    });
    // The clock starts after the thread does, so part of its 100 ms may already be over. The bound
    // below is therefore 80 ms.
    auto start = Clock::now();
    EXPECT_TRUE(services_.GetOverlappedResult(handle_, &ov_, &n, TRUE));
    EXPECT_GE(Clock::now() - start, milliseconds(80));
    EXPECT_EQ(mask_, EV_RXCHAR);
    board.join();
}

TEST_F(EventTest, EventsWithNoWaitOutstandingAreReportedByTheNextWait) {
    ASSERT_TRUE(services_.SetCommMask(handle_, EV_RXCHAR | EV_RXFLAG));
    FromBoard("z");
    // Makes sure the byte has been taken in before the wait starts; otherwise the wait might be
    // pending instead of completing at once.
    ASSERT_EQ(InQueueReaching(1), 1u);
    DWORD mask = 0;
    ASSERT_TRUE(services_.WaitCommEvent(handle_, &mask, &ov_));
    EXPECT_EQ(mask, EV_RXCHAR);
    EXPECT_EQ(Await(0), WAIT_OBJECT_0) << "a wait that completes at once signals its event too";

    // A second wait for the same arrival is not completed again.
    ASSERT_TRUE(services_.ResetEvent(ov_.hEvent));
    StartPendingWait();
    // The refused call must not disturb the wait already outstanding, and the timeout below shows
    // that it did not signal the shared event either.
    EXPECT_FALSE(services_.WaitCommEvent(handle_, &mask, &ov_)) << "one wait at a time";
    EXPECT_EQ(services_.GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Await(100), WAIT_TIMEOUT);
}

// Bytes that stream in (a byte a millisecond, as a USB adapter hands them on) complete the wait
// a few times, not once for every arrival: each completion is a hand-over to the host. None is
// lost, and the last arrives with the last report.
TEST_F(EventTest, BytesThatStreamInAreReportedAFewTimesNotOncePerArrival) {
    ASSERT_TRUE(services_.SetCommMask(handle_, EV_RXCHAR));
    // The bytes run through the alphabet, so a lost, doubled or swapped byte shows up in the
    // comparison at the end.
    constexpr int kBytes = 300;
    const auto start = Clock::now();
    std::thread board([this] {
        for (int i = 0; i < kBytes; ++i) {
            FromBoard(std::string(1, static_cast<char>('a' + i % 26)));
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    std::string got;
    int reports = 0;
    // The deadline keeps a lost byte from looping for ever; the size check after the join then
    // reports it.
    while (got.size() < kBytes && Clock::now() - start < std::chrono::seconds(10)) {
        // The last wait, or the read through the same OVERLAPPED, may have left the event
        // signalled, and Await would then return before anything new came.
        ASSERT_TRUE(services_.ResetEvent(ov_.hEvent));
        mask_ = 0;
        // A wait may complete at once because bytes arrived during the last read. Only a pending
        // one needs the event.
        if (!services_.WaitCommEvent(handle_, &mask_, &ov_)) {
            ASSERT_EQ(services_.GetLastError(), ERROR_IO_PENDING);
            ASSERT_EQ(Await(2000), WAIT_OBJECT_0) << "bytes " << got.size() << " left unreported";
        }
        ++reports;
        char buf[512];
        DWORD n = 0;
        // Takes everything that has arrived, so one report can cover many bytes.
        ASSERT_TRUE(services_.ReadFile(handle_, buf, sizeof buf, &n, &ov_));
        got.append(buf, n);
    }
    board.join();
    const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kBytes));
    for (int i = 0; i < kBytes; ++i) ASSERT_EQ(got[i], 'a' + i % 26) << "byte " << i;
    // The 300 sleeps of at least 1 ms make the run last 300 ms or more, so the second term is at
    // least 2 + 300 / 4 = 77. The first, 300 / 4 = 75, is therefore the limit: four bytes or more
    // for each report on average.
    EXPECT_LE(reports, std::min<long long>(kBytes / 4, 2 + ms / 4)) << kBytes << " bytes in " << ms << " ms";
}

TEST_F(EventTest, EventCharacterRaisesRxFlag) {
    DCB dcb {};
    ASSERT_TRUE(services_.GetCommState(handle_, &dcb));
    // Only the event character changes; the rest of the settings go back as they were read.
    dcb.EvtChar = '\r';
    ASSERT_TRUE(services_.SetCommState(handle_, &dcb));
    ASSERT_TRUE(services_.SetCommMask(handle_, EV_RXCHAR | EV_RXFLAG));

    StartPendingWait();
    FromBoard("ab");
    ASSERT_EQ(Await(), WAIT_OBJECT_0);
    EXPECT_EQ(mask_, EV_RXCHAR);

    ASSERT_TRUE(services_.ResetEvent(ov_.hEvent));
    StartPendingWait();
    // One arrival raises both events, and they come together in a single mask instead of in two
    // completions.
    FromBoard("OKAY\r");
    ASSERT_EQ(Await(), WAIT_OBJECT_0);
    EXPECT_EQ(mask_, EV_RXCHAR | EV_RXFLAG);

    // Events outside the mask are not reported.
    ASSERT_TRUE(services_.SetCommMask(handle_, EV_RXFLAG));
    ASSERT_TRUE(services_.ResetEvent(ov_.hEvent));
    StartPendingWait();
    // These bytes are received and queued, but with EV_RXCHAR out of the mask they must not
    // complete the wait.
    FromBoard("no flag");
    EXPECT_EQ(Await(150), WAIT_TIMEOUT);
    FromBoard("\r");
    ASSERT_EQ(Await(), WAIT_OBJECT_0);
    EXPECT_EQ(mask_, EV_RXFLAG);
}

TEST_F(EventTest, OutputDrainedRaisesTxEmpty) {
    ASSERT_TRUE(services_.SetCommMask(handle_, EV_TXEMPTY));
    StartPendingWait();
    DWORD n = 0;
    // The wait is already outstanding when the byte is written, so its completion comes from the
    // output running empty and not from an idle line at the start.
    ASSERT_TRUE(services_.WriteFile(handle_, "L", 1, &n, nullptr));
    ASSERT_EQ(Await(), WAIT_OBJECT_0);
    EXPECT_EQ(mask_, EV_TXEMPTY);
    EXPECT_EQ(AtBoard(), "L");
}

// The component's worker loop: wait, hand over (here: count), reset, wait again.
struct Worker {
    Worker(DeviceServices& services, HANDLE h) : s(services), device(h) {}
    DeviceServices& s;
    HANDLE device;
    // The atomics are shared between the worker and the test. The thread must be joined before
    // this object goes, since destroying a joinable std::thread ends the program.
    std::atomic<bool> stop {false};
    std::atomic<int> completions {0};
    std::atomic<DWORD> lastMask {0xDEAD};
    std::thread thread;

    void Start() {
        thread = std::thread([this] {
            OVERLAPPED ov {};
            ov.hEvent = s.CreateEventA(nullptr, TRUE, FALSE, nullptr);
            DWORD mask = 0;
            while (!stop) {
                // True means an event was already waiting to be reported, and that counts as a
                // completion without touching the event object.
                bool signalled = s.WaitCommEvent(device, &mask, &ov);
                if (!signalled && s.GetLastError() == ERROR_IO_PENDING) {
                    // There is no timeout, so setting stop does not end this wait. Something must
                    // also complete it, such as a change of the mask.
                    signalled = s.WaitForSingleObject(ov.hEvent, INFINITE) == WAIT_OBJECT_0;
                }
                if (signalled) {
                    // Stored before the count goes up, so whoever sees the new count also sees its
                    // mask.
                    lastMask = mask;
                    ++completions;
                    // Otherwise the event could stay signalled and the next pending wait would
                    // return at once, turning the loop into a busy one.
                    s.ResetEvent(ov.hEvent);
                }
            }
            s.CloseHandle(ov.hEvent);
        });
    }
};

TEST_F(EventTest, WorkerWithUnreadDataStaysIdle) {
    ASSERT_TRUE(services_.SetCommMask(handle_, EV_RXCHAR));
    Worker worker(services_, handle_);
    worker.Start();
    FromBoard("unread data");
    ASSERT_EQ(InQueueReaching(11), 11u);
    // Lets the worker deal with the arrival and settle into its next wait before the measurement
    // begins.
    std::this_thread::sleep_for(milliseconds(50));

    const long before = CpuMicroseconds();
    std::this_thread::sleep_for(milliseconds(1000));
    const long used = CpuMicroseconds() - before;
    // 50000 microseconds in one second is 5 % of a processor. A worker woken again and again by
    // the unread bytes would use far more and would also count more than one completion.
    EXPECT_LT(used, 50000L) << "processor time in one second, in microseconds";
    EXPECT_EQ(worker.completions, 1);

    // The order matters: stop comes first, then the mask change that releases the wait. The other
    // way round, the worker could see stop still false and enter another endless wait.
    worker.stop = true;
    ASSERT_TRUE(services_.SetCommMask(handle_, 0));
    worker.thread.join();
}

TEST_F(EventTest, PendingWaitIsReleasedPromptly) {
    struct Case {
        const char* how;
        // Takes the handle by reference so that the closing case can mark it invalid, which tells
        // the loop to open the slave again before another case.
        std::function<void(DeviceServices&, HANDLE&)> release;
    };
    const Case cases[] = {
        {"SetCommMask(0)", [](DeviceServices& s, HANDLE& h) { EXPECT_TRUE(s.SetCommMask(h, 0)); }},
        {"PurgeComm", [](DeviceServices& s, HANDLE& h) { EXPECT_TRUE(s.PurgeComm(h, 0x0F)); }},
        {"CloseHandle",
         [](DeviceServices& s, HANDLE& h) {
             EXPECT_TRUE(s.CloseHandle(h));
             h = INVALID_HANDLE_VALUE;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        if (handle_ == INVALID_HANDLE_VALUE) OpenSlave();
        ASSERT_TRUE(services_.SetCommMask(handle_, EV_RXCHAR));
        // Stays at -1 if the waiter gives up after its 2000 ms, so a wait that was never released
        // fails the first check below.
        std::atomic<long> releasedAfterMs {-1};
        Clock::time_point start;
        std::thread waiter([&] {
            OVERLAPPED ov {};
            ov.hEvent = services_.CreateEventA(nullptr, TRUE, FALSE, nullptr);
            DWORD mask = 0xDEAD;
            if (!services_.WaitCommEvent(handle_, &mask, &ov) && services_.GetLastError() == ERROR_IO_PENDING &&
                services_.WaitForSingleObject(ov.hEvent, 2000) == WAIT_OBJECT_0) {
                releasedAfterMs = static_cast<long>(
                    std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
                // A released wait carries no event: the mask is overwritten with 0 and does not
                // keep its starting value.
                EXPECT_EQ(mask, 0u);
            }
            services_.CloseHandle(ov.hEvent);
        });
        // Gives the waiter time to get into its wait, so the release meets a pending one.
        std::this_thread::sleep_for(milliseconds(100));
        // Set before the release, which is what wakes the waiter, so the waiter reads it only
        // after this write.
        start = Clock::now();
        c.release(services_, handle_);
        waiter.join();
        EXPECT_GE(releasedAfterMs, 0);
        EXPECT_LT(releasedAfterMs, 100);
    }
}

// The far end closing (a pty's master; a USB adapter pulled is the same hang-up) ends the
// outstanding wait promptly with the device-gone code; bytes received before it stay readable;
// every later wait fails with that code at once.
TEST_F(EventTest, HangUpEndsTheWaitWithTheGoneCode) {
    // A wait's outcome: 0 for success, else the error it ended with.
    auto outcome = [&](bool pending) -> DWORD {
        // With pending true a wait is already outstanding and only its end is awaited; with false
        // a new one is started, which may succeed or fail at once.
        if (!pending) {
            EXPECT_TRUE(services_.ResetEvent(ov_.hEvent));
            if (services_.WaitCommEvent(handle_, &mask_, &ov_)) return 0;
            if (services_.GetLastError() != ERROR_IO_PENDING) return services_.GetLastError();
        }
        // Reported as a value of its own, so a hang-up that goes unnoticed is not taken for
        // success or for the gone code.
        if (Await(1000) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
        DWORD n = 0;
        return services_.GetOverlappedResult(handle_, &ov_, &n, FALSE) ? 0 : services_.GetLastError();
    };
    for (const std::string bytes : {"", "tail"}) {
        SCOPED_TRACE("bytes before the hang-up: '" + bytes + "'");
        // The first round closed the master, so the second needs a new pty. The base class
        // versions are called on purpose: they leave ov_ and its event alone, but the timeouts
        // have to be set again for the new handle.
        if (board_->Master() < 0) {
            PtyTest::TearDown();
            handle_ = INVALID_HANDLE_VALUE;
            PtyTest::SetUp();
            OpenSlave();
            SetTimeouts(0xFFFFFFFF, 0, 0);
        }
        ASSERT_TRUE(services_.SetCommMask(handle_, EV_RXCHAR));
        ASSERT_TRUE(services_.ResetEvent(ov_.hEvent));
        StartPendingWait();
        if (!bytes.empty()) {
            // Received before the hang-up (the kernel drops what is still in its buffer then).
            FromBoard(bytes);
            EXPECT_EQ(outcome(true), 0u);
            EXPECT_EQ(mask_, EV_RXCHAR);
            ASSERT_TRUE(services_.ResetEvent(ov_.hEvent));
            StartPendingWait();
        }
        std::this_thread::sleep_for(milliseconds(50));
        const auto start = Clock::now();
        board_->CloseMaster();
        EXPECT_EQ(outcome(true), ERROR_GEN_FAILURE);
        // The wait that the hang-up ends reports no event, only the error.
        EXPECT_EQ(mask_, 0u);
        EXPECT_LT(Clock::now() - start, milliseconds(250)) << "the hang-up is noticed late";
        // Repeated because the gone state must last: a wait that went pending again would leave a
        // worker hanging on a dead device.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(outcome(false), ERROR_GEN_FAILURE);
            EXPECT_TRUE(IsDeviceGoneError(services_.GetLastError()));
        }
        char buf[8] = {};
        DWORD n = 0;
        if (!bytes.empty()) {
            // The wait that reported these bytes did not read them, so they are still queued after
            // the device has gone.
            EXPECT_TRUE(services_.ReadFile(handle_, buf, sizeof buf, &n, &ov_));
            EXPECT_EQ(std::string(buf, n), bytes);
        }
    }
}

TEST_F(EventTest, ModemLinesAndEscapesOnAPty) {
    DWORD status = 0;
    EXPECT_FALSE(services_.GetCommModemStatus(handle_, &status)) << "a pty has no modem lines";
    EXPECT_NE(services_.GetLastError(), ERROR_SUCCESS);

    // Output held by SETXOFF goes nowhere until SETXON.
    SetTimeouts(0xFFFFFFFF, 0, 0, 0, 100);
    ASSERT_TRUE(services_.EscapeCommFunction(handle_, SETXOFF));
    DWORD errors = 0;
    COMSTAT stat {};
    services_.ClearCommError(handle_, &errors, &stat);
    EXPECT_EQ(stat.fXoffHold, 1u);
    // Starts at a value the write cannot return, so the 0 below is known to have been stored.
    DWORD n = 99;
    // A write that times out still succeeds; only the count tells that nothing was sent.
    ASSERT_TRUE(services_.WriteFile(handle_, "held", 4, &n, nullptr));
    EXPECT_EQ(n, 0u) << "timed out while held";
    EXPECT_EQ(AtBoard(150), "");
    ASSERT_TRUE(services_.EscapeCommFunction(handle_, SETXON));
    ASSERT_TRUE(services_.WriteFile(handle_, "go", 2, &n, nullptr));
    EXPECT_EQ(n, 2u);
    // Only "go" arrives: the four held bytes were dropped when their write timed out and do not
    // follow after SETXON.
    EXPECT_EQ(AtBoard(), "go");
    EXPECT_TRUE(services_.EscapeCommFunction(handle_, SETBREAK));
    EXPECT_TRUE(services_.EscapeCommFunction(handle_, CLRBREAK));

    EXPECT_FALSE(services_.EscapeCommFunction(handle_, 7));
    EXPECT_EQ(services_.GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(EventObjectTest, ManualAndAutomaticReset) {
    DeviceServices& s = PlatformDeviceServices();
    HANDLE manual = s.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(s.WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    auto start = Clock::now();
    EXPECT_EQ(s.WaitForSingleObject(manual, 50), WAIT_TIMEOUT);
    // Allows 5 ms below the requested 50 for timer rounding.
    EXPECT_GE(Clock::now() - start, milliseconds(45));
    ASSERT_TRUE(s.SetEvent(manual));
    EXPECT_EQ(s.WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(s.WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0) << "stays signalled";
    ASSERT_TRUE(s.ResetEvent(manual));
    EXPECT_EQ(s.WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // Signalled from another thread, a waiter wakes.
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(30));
        s.SetEvent(manual);
    });
    EXPECT_EQ(s.WaitForSingleObject(manual, 2000), WAIT_OBJECT_0);
    setter.join();
    EXPECT_TRUE(s.CloseHandle(manual));
    EXPECT_EQ(s.WaitForSingleObject(manual, 0), WAIT_FAILED);
    EXPECT_EQ(s.GetLastError(), ERROR_INVALID_HANDLE);

    // Automatic reset and signalled from the start: the first wait succeeds and clears it, so the
    // second times out.
    HANDLE automatic = s.CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(s.WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(s.WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(s.CloseHandle(automatic));
}

TEST(LastErrorTest, EachThreadKeepsItsOwnCode) {
    DeviceServices& s = PlatformDeviceServices();
    // Leaves a known error on this thread. The other thread then fails in a different way, and its
    // code must not replace this one.
    EXPECT_FALSE(s.ResetEvent(nullptr));
    ASSERT_EQ(s.GetLastError(), ERROR_INVALID_HANDLE);
    DWORD other = 0;
    std::thread t([&] {
        DCB dcb {};
        s.CreateFileA("/dev/flashmon-no-such-device", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                      nullptr);
        (void)dcb;
        // Has to be read inside the thread, as the code belongs to the thread whose call failed.
        other = s.GetLastError();
    });
    t.join();
    EXPECT_EQ(other, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(s.GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace flashmon::device::testing
