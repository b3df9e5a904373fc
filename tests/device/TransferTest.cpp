#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "PtyFixture.h"

namespace flashmon::device::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

class TransferTest : public PtyTest {
protected:
    void SetUp() override {
        PtyTest::SetUp();
        OpenSlave();
        event_ = services_.CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ov_.hEvent = event_;
    }
    void TearDown() override {
        services_.CloseHandle(event_);
        PtyTest::TearDown();
    }
    std::string ReadNow(DWORD count) {
        std::string buf(count, '\0');
        DWORD n = 0;
        EXPECT_TRUE(services_.ReadFile(handle_, buf.data(), count, &n, &ov_)) << services_.GetLastError();
        buf.resize(n);
        return buf;
    }

    HANDLE event_ = nullptr;
    OVERLAPPED ov_ {};
};

TEST_F(TransferTest, ReadGivesWhatArrivedWhenTheTotalTimeoutEnds) {
    SetTimeouts(0xFFFFFFFF, 0, 300);  // the component's read time-outs, shortened
    FromBoard("abc");
    ASSERT_EQ(InQueueReaching(3), 3u);

    char buf[10];
    DWORD n = 0;
    auto start = Clock::now();
    ASSERT_TRUE(services_.ReadFile(handle_, buf, sizeof buf, &n, &ov_));
    EXPECT_EQ(std::string(buf, n), "abc");
    EXPECT_GE(ElapsedMs(start), 250);
    EXPECT_LT(ElapsedMs(start), 2000);
    EXPECT_EQ(services_.WaitForSingleObject(event_, 0), WAIT_OBJECT_0) << "completed at once, signalled";
    DWORD again = 0;
    EXPECT_TRUE(services_.GetOverlappedResult(handle_, &ov_, &again, FALSE));
    EXPECT_EQ(again, 3u);

    // Asked only for what waits, the read returns at once.
    FromBoard("defg");
    ASSERT_EQ(InQueueReaching(4), 4u);
    start = Clock::now();
    EXPECT_EQ(ReadNow(4), "defg");
    EXPECT_LT(ElapsedMs(start), 250);
}

TEST_F(TransferTest, ReadTimeoutModes) {
    // Interval MAXDWORD with no totals: whatever is there, at once, even nothing.
    SetTimeouts(0xFFFFFFFF, 0, 0);
    auto start = Clock::now();
    EXPECT_EQ(ReadNow(5), "");
    EXPECT_LT(ElapsedMs(start), 250);

    // An interval time-out ends a read at the first gap after a byte.
    SetTimeouts(100, 0, 0);
    FromBoard("xy");
    start = Clock::now();
    EXPECT_EQ(ReadNow(5), "xy");
    EXPECT_LT(ElapsedMs(start), 1000);

    // No time-outs at all: the read waits for its count, across several arrivals.
    SetTimeouts(0, 0, 0);
    std::thread board([&] {
        std::this_thread::sleep_for(milliseconds(50));
        FromBoard("12");
        std::this_thread::sleep_for(milliseconds(50));
        FromBoard("345");
    });
    EXPECT_EQ(ReadNow(5), "12345");
    board.join();
}

TEST_F(TransferTest, OneByteWritesGoOutAtOnceAndInOrder) {
    SetTimeouts(0xFFFFFFFF, 0, 1000, 1745, 0);
    std::string sent;
    for (int i = 0; i < 2000; ++i) sent.push_back(static_cast<char>('A' + i % 26));
    std::string received;
    std::thread board([&] {
        while (received.size() < sent.size()) {
            std::string part = AtBoard(2000);
            if (part.empty()) break;
            received += part;
        }
    });
    for (char c : sent) {
        DWORD n = 0;
        ASSERT_TRUE(services_.WriteFile(handle_, &c, 1, &n, &ov_)) << services_.GetLastError();
        ASSERT_EQ(n, 1u);
    }
    board.join();
    EXPECT_EQ(received, sent);

    DWORD n = 7;
    EXPECT_TRUE(services_.WriteFile(handle_, "", 0, &n, &ov_));
    EXPECT_EQ(n, 0u);
}

// A write that completes at once signals the event of the record it was given, and no other:
// records that take turns, a record whose event was replaced, a record without an event.
TEST_F(TransferTest, EachWriteSignalsItsOwnRecordsEvent) {
    SetTimeouts(0xFFFFFFFF, 0, 1000, 1745, 0);
    OVERLAPPED other {};
    other.hEvent = services_.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto signalled = [&](HANDLE event) { return services_.WaitForSingleObject(event, 0) == WAIT_OBJECT_0; };
    auto write = [&](OVERLAPPED* record) {
        DWORD n = 0;
        EXPECT_TRUE(services_.WriteFile(handle_, "w", 1, &n, record)) << services_.GetLastError();
        EXPECT_EQ(n, 1u);
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (OVERLAPPED* record : {&ov_, &other}) {
            OVERLAPPED* rest = record == &ov_ ? &other : &ov_;
            ASSERT_TRUE(services_.ResetEvent(ov_.hEvent));
            ASSERT_TRUE(services_.ResetEvent(other.hEvent));
            write(record);
            EXPECT_TRUE(signalled(record->hEvent));
            EXPECT_FALSE(signalled(rest->hEvent));
        }
    }
    // The record's event closed and replaced: the new one is signalled.
    ASSERT_TRUE(services_.CloseHandle(other.hEvent));
    other.hEvent = services_.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(services_.ResetEvent(ov_.hEvent));
    write(&other);
    EXPECT_TRUE(signalled(other.hEvent));
    EXPECT_FALSE(signalled(ov_.hEvent));
    // No event in the record: the write still goes out, and touches no event.
    OVERLAPPED bare {};
    ASSERT_TRUE(services_.ResetEvent(other.hEvent));
    write(&bare);
    EXPECT_FALSE(signalled(other.hEvent));
    EXPECT_EQ(AtBoard(), std::string(8, 'w'));
    services_.CloseHandle(other.hEvent);
}

TEST_F(TransferTest, WriteTimesOutWhenTheBoardStopsReading) {
    // Fill the line: the board reads nothing.
    SetTimeouts(0xFFFFFFFF, 0, 1000, 0, 200);
    std::vector<char> lots(1 << 20, 'z');
    DWORD n = 0;
    auto start = Clock::now();
    ASSERT_TRUE(services_.WriteFile(handle_, lots.data(), static_cast<DWORD>(lots.size()), &n, &ov_));
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, lots.size());
    EXPECT_GE(ElapsedMs(start), 150);
    EXPECT_LT(ElapsedMs(start), 2000);

    // One byte more: multiplier x count, then done with nothing written.
    SetTimeouts(0xFFFFFFFF, 0, 1000, 100, 0);
    start = Clock::now();
    char c = 'q';
    ASSERT_TRUE(services_.WriteFile(handle_, &c, 1, &n, &ov_));
    EXPECT_EQ(n, 0u);
    EXPECT_GE(ElapsedMs(start), 80);
    EXPECT_LT(ElapsedMs(start), 1000);
}

TEST_F(TransferTest, ClearCommErrorCountsAndPurgeEmptiesTheInput) {
    SetTimeouts(0xFFFFFFFF, 0, 0);
    FromBoard("hello");
    ASSERT_EQ(InQueueReaching(5), 5u);
    DWORD errors = 99;
    COMSTAT stat {};
    ASSERT_TRUE(services_.ClearCommError(handle_, &errors, &stat));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(stat.cbInQue, 5u);
    EXPECT_EQ(stat.cbOutQue, 0u);

    ASSERT_TRUE(services_.PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR));
    EXPECT_EQ(InQueueReaching(1, 100), 0u);
    EXPECT_EQ(ReadNow(5), "");

    // The input still works afterwards.
    FromBoard("ok");
    ASSERT_EQ(InQueueReaching(2), 2u);
    EXPECT_EQ(ReadNow(2), "ok");

    EXPECT_FALSE(services_.PurgeComm(handle_, 0x10));
    EXPECT_EQ(services_.GetLastError(), ERROR_INVALID_PARAMETER);
}

// A pty counts nothing in its output queue; a far end that stops the line (as a receiver
// holding a real one does) shows as held output, so what was written is not taken as sent.
TEST_F(TransferTest, AFarEndThatHoldsTheLineShowsAsHeldOutput) {
    const int other = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    auto held = [&] {
        COMSTAT stat {};
        DWORD errors = 0;
        EXPECT_TRUE(services_.ClearCommError(handle_, &errors, &stat));
        EXPECT_EQ(stat.cbOutQue, 0u);
        return stat.fXoffHold != 0;
    };
    EXPECT_FALSE(held());
    ASSERT_EQ(::tcflow(other, TCOOFF), 0);
    EXPECT_TRUE(held());
    ASSERT_EQ(::tcflow(other, TCOON), 0);
    EXPECT_FALSE(held());
    ::close(other);
}

// A far end stops the line a moment after the bytes reach it, so just after a write a pty's
// output counts as queued, and only then as gone.
TEST_F(TransferTest, APtysOutputCountsAsQueuedForAMomentAfterAWrite) {
    auto queued = [&] {
        COMSTAT stat {};
        DWORD errors = 0;
        EXPECT_TRUE(services_.ClearCommError(handle_, &errors, &stat));
        return stat.cbOutQue;
    };
    EXPECT_EQ(queued(), 0u);  // nothing written yet
    DWORD n = 0;
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(services_.WriteFile(handle_, "x", 1, &n, nullptr));
    ASSERT_EQ(n, 1u);
    const DWORD first = queued();
    if (std::chrono::steady_clock::now() - written < std::chrono::milliseconds(25)) {
        EXPECT_EQ(first, 1u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(queued(), 0u);
}

// A read or write with no time-outs waits for good; PurgeComm's abort flags and
// CloseHandle end it on the other thread, with the bytes moved so far.
TEST_F(TransferTest, BlockedTransfersEndOnAbortOrClose) {
    struct Case {
        const char* what;
        bool write;
        bool close;
    };
    const Case cases[] = {
        {"read, PURGE_RXABORT", false, false},
        {"read, CloseHandle", false, true},
        {"write, PURGE_TXABORT", true, false},
        {"write, CloseHandle", true, true},
    };
    std::vector<char> lots(1 << 20, 'w');  // more than the line holds: the board reads nothing
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (handle_ == INVALID_HANDLE_VALUE) OpenSlave();
        SetTimeouts(0, 0, 0, 0, 0);
        BOOL result = TRUE;
        DWORD error = 0, n = 0;
        std::thread transfer([&] {
            OVERLAPPED ov {};
            char buf[4];
            result = c.write ? services_.WriteFile(handle_, lots.data(), static_cast<DWORD>(lots.size()), &n, &ov)
                             : services_.ReadFile(handle_, buf, sizeof buf, &n, &ov);
            error = services_.GetLastError();
        });
        std::this_thread::sleep_for(milliseconds(150));
        auto start = Clock::now();
        if (c.close) {
            ASSERT_TRUE(services_.CloseHandle(handle_));
            handle_ = INVALID_HANDLE_VALUE;
        } else {
            ASSERT_TRUE(services_.PurgeComm(handle_, c.write ? PURGE_TXABORT : PURGE_RXABORT));
        }
        transfer.join();
        EXPECT_LT(ElapsedMs(start), 250);
        EXPECT_FALSE(result);
        EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
        if (c.write) {
            EXPECT_GT(n, 0u);
            EXPECT_LT(n, lots.size());
        } else {
            EXPECT_EQ(n, 0u);
        }
        if (handle_ != INVALID_HANDLE_VALUE) {
            services_.CloseHandle(handle_);  // the next case starts on an empty line
            handle_ = INVALID_HANDLE_VALUE;
        }
        ::tcflush(board_->Master(), TCIOFLUSH);
    }
}

TEST_F(TransferTest, InputBeyondTheQueueSizeWaitsInTheKernelAndIsRead) {
    ASSERT_TRUE(services_.SetupComm(handle_, 16, 16));
    SetTimeouts(0xFFFFFFFF, 0, 0);
    std::string sent;
    for (int i = 0; i < 100; ++i) sent.push_back(static_cast<char>('0' + i % 10));
    FromBoard(sent);
    ASSERT_EQ(InQueueReaching(100), 100u);
    EXPECT_EQ(ReadNow(100), sent);
    EXPECT_EQ(InQueueReaching(1, 50), 0u);
}

TEST_F(TransferTest, NullStripDropsZeroBytes) {
    DCB dcb {};
    ASSERT_TRUE(services_.GetCommState(handle_, &dcb));
    dcb.fNull = 1;
    ASSERT_TRUE(services_.SetCommState(handle_, &dcb));
    SetTimeouts(0xFFFFFFFF, 0, 0);
    FromBoard(std::string("a\0b\0\0c", 6));
    ASSERT_EQ(InQueueReaching(3), 3u);
    EXPECT_EQ(ReadNow(6), "abc");
}

TEST_F(TransferTest, VanishedDeviceFailsTransfersAndWaits) {
    SetTimeouts(0xFFFFFFFF, 0, 0, 0, 0);
    FromBoard("last");
    ASSERT_EQ(InQueueReaching(4), 4u);
    ASSERT_TRUE(services_.SetCommMask(handle_, EV_RXCHAR | EV_ERR));
    DWORD mask = 0;
    board_->CloseMaster();  // the board is gone

    // What arrived before is still there; then reads and writes fail.
    EXPECT_EQ(ReadNow(10), "last");
    char buf[4];
    DWORD n = 99;
    EXPECT_FALSE(services_.ReadFile(handle_, buf, sizeof buf, &n, &ov_));
    EXPECT_EQ(services_.GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(services_.WriteFile(handle_, "x", 1, &n, &ov_));
    EXPECT_EQ(services_.GetLastError(), ERROR_GEN_FAILURE);

    // A wait says so at once, every time, instead of staying pending for ever.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(services_.WaitCommEvent(handle_, &mask, &ov_));
        EXPECT_EQ(services_.GetLastError(), ERROR_GEN_FAILURE);
        EXPECT_TRUE(IsDeviceGoneError(services_.GetLastError()));
    }
}

}  // namespace
}  // namespace flashmon::device::testing
