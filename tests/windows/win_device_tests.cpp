// The Windows device services on a real serial device: COM1, which the test set-up maps to a
// Linux pseudo-terminal whose master side is driven by the Linux peer (peer/). Each case here
// plays the script of the same name in Scripts.h with the peer: it writes each step's cue
// where it reaches the step, and reads the peer's answer.
//
// Everything goes through PlatformDeviceServices(), so a fault in the forwarding (a wrong
// argument, a swapped function) fails here. Where Wine differs from Windows in what it
// reports, both answers are accepted and the difference is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "Scripts.h"
#include "Watchdog.h"
#include "device/DeviceServices.h"

using namespace flashmon::device;
using namespace flashmon::wintest::device;
using flashmon::wintest::Flow;
using flashmon::wintest::kAck;
using flashmon::wintest::Line;
using flashmon::wintest::Step;
using flashmon::wintest::Watchdog;

namespace {

DeviceServices& Dev() { return PlatformDeviceServices(); }

// An overlapped record with its own manual-reset event.
struct Overlapped {
    OVERLAPPED ov{};
    Overlapped() { ov.hEvent = Dev().CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { Dev().CloseHandle(ov.hEvent); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
};

HANDLE OpenCom1() {
    return Dev().CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

class Com1 : public ::testing::Test {
protected:
    void SetUp() override {
        h = OpenCom1();
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "COM1 did not open, error " << Dev().GetLastError();
        // Reads end 20 ms after the last byte or after half a second; writes never time out.
        COMMTIMEOUTS t{20, 0, 500, 0, 0};
        ASSERT_TRUE(Dev().SetCommTimeouts(h, &t)) << Dev().GetLastError();
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) Dev().CloseHandle(h);
    }

    void WriteAll(std::string_view Bytes) {
        Overlapped o;
        DWORD n = 0;
        BOOL ok = Dev().WriteFile(h, Bytes.data(), static_cast<DWORD>(Bytes.size()), &n, &o.ov);
        if (!ok) {
            ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
            ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 30000), WAIT_OBJECT_0);
            ASSERT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE)) << Dev().GetLastError();
        }
        EXPECT_EQ(n, Bytes.size());
    }

    // Reads until Size bytes have come or TimeoutMs has passed. A read ended by the time-outs
    // is TRUE with the count on Windows, FALSE with ERROR_TIMEOUT (1460) and the count under
    // Wine; both keep the bytes.
    std::string ReadUpTo(std::size_t Size, int TimeoutMs = 15000) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        char buf[8192];
        while (got.size() < Size && std::chrono::steady_clock::now() < deadline) {
            Overlapped o;
            DWORD want = static_cast<DWORD>(std::min(sizeof buf, Size - got.size()));
            DWORD n = 0;
            BOOL ok = Dev().ReadFile(h, buf, want, &n, &o.ov);
            if (!ok) {
                DWORD e = Dev().GetLastError();
                if (e == ERROR_IO_PENDING) {
                    EXPECT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 5000), WAIT_OBJECT_0);
                    ok = Dev().GetOverlappedResult(h, &o.ov, &n, TRUE);
                    e = ok ? 0 : Dev().GetLastError();
                }
                if (!ok && e != ERROR_TIMEOUT) {
                    ADD_FAILURE() << "read failed, error " << e;
                    break;
                }
            }
            got.append(buf, n);
        }
        return got;
    }

    void AwaitVerdict(const Step& S) {
        EXPECT_EQ(ReadUpTo(1), std::string(1, kAck)) << "the peer refused step \"" << S.name << "\"";
    }
    // Tells the peer that a step is reached and waits for its verdict.
    void Reach(const Step& S) {
        WriteAll(S.cue);
        AwaitVerdict(S);
    }
    // Reads what the peer answers a step with.
    std::string ReadReply(const Step& S) { return ReadUpTo(S.reply.size(), S.timeoutMs); }

    DWORD ModemLines() {
        DWORD s = 0xDEAD;
        EXPECT_TRUE(Dev().GetCommModemStatus(h, &s)) << Dev().GetLastError();
        return s & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
    }

    COMSTAT Status() {
        DWORD errors = 0;
        COMSTAT st{};
        EXPECT_TRUE(Dev().ClearCommError(h, &errors, &st)) << Dev().GetLastError();
        return st;
    }

    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(Com1, OpensAsCharacterDeviceAndOthersDoNot) {
    EXPECT_EQ(Dev().GetFileType(h), FILE_TYPE_CHAR);
    EXPECT_TRUE(Dev().SetupComm(h, 4096, 2048)) << Dev().GetLastError();
    // No device behind COM9: the invalid handle and "not found".
    HANDLE none = Dev().CreateFileA("COM9", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                                    nullptr);
    EXPECT_EQ(none, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Dev().GetLastError(), ERROR_FILE_NOT_FOUND);
    Reach(opens::kOpened);
}

// Each step of the script names a line; this side sets it and reads it back, the peer checks
// that the pty shows it.
TEST_F(Com1, LineSettingsReachTheLine) {
    for (const Step& step : line_settings::kScript.steps) {
        SCOPED_TRACE(step.name);
        const Line& c = step.line.value();
        const BYTE stop = c.twoStopBits ? TWOSTOPBITS : ONESTOPBIT;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(Dev().GetCommState(h, &dcb)) << Dev().GetLastError();
        dcb.BaudRate = c.rate;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = stop;
        dcb.XonChar = 17;
        dcb.XoffChar = 19;
        dcb.XonLim = 1024;
        dcb.XoffLim = 1024;
        dcb.fOutX = dcb.fInX = c.flow == Flow::XonXoff;
        dcb.fOutxCtsFlow = c.flow == Flow::RtsCts;
        dcb.fRtsControl = c.flow == Flow::RtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        ASSERT_TRUE(Dev().SetCommState(h, &dcb)) << Dev().GetLastError();
        DCB back{};
        back.DCBlength = sizeof back;
        ASSERT_TRUE(Dev().GetCommState(h, &back)) << Dev().GetLastError();
        EXPECT_EQ(back.BaudRate, c.rate);
        EXPECT_EQ(back.ByteSize, 8);
        EXPECT_EQ(back.StopBits, stop);
        EXPECT_EQ(back.fOutX, dcb.fOutX);
        EXPECT_EQ(back.fOutxCtsFlow, dcb.fOutxCtsFlow);
        Reach(step);
    }
}

// Under test, the pty's modem lines are wired as a loopback plug: DTR drives DSR and DCD,
// RTS drives CTS. So each escape code shows in the modem status.
TEST_F(Com1, EscapeFunctionsDriveTheLines) {
    struct Case {
        DWORD code;
        DWORD lines;
    };
    const Case cases[] = {
        {SETDTR, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
        {CLRDTR, MS_CTS_ON},
        {CLRRTS, 0},
        {SETDTR, MS_DSR_ON | MS_RLSD_ON},
        {SETRTS, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
        {CLRRTS, MS_DSR_ON | MS_RLSD_ON},
        {SETRTS, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON},
    };
    ASSERT_TRUE(Dev().EscapeCommFunction(h, SETRTS)) << Dev().GetLastError();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "escape code " << c.code);
        ASSERT_TRUE(Dev().EscapeCommFunction(h, c.code)) << Dev().GetLastError();
        EXPECT_EQ(ModemLines(), c.lines);
    }
    EXPECT_TRUE(Dev().EscapeCommFunction(h, SETBREAK)) << Dev().GetLastError();
    EXPECT_TRUE(Dev().EscapeCommFunction(h, CLRBREAK)) << Dev().GetLastError();

    // XOFF holds what is written until XON: the peer hears nothing after the first cue until
    // then.
    WriteAll(escape::kBeforeXoff.cue);
    ASSERT_TRUE(Dev().EscapeCommFunction(h, SETXOFF)) << Dev().GetLastError();
    const std::string& held = escape::kReleasedByXon.cue;
    Overlapped o;
    DWORD n = 0;
    BOOL ok = Dev().WriteFile(h, held.data(), static_cast<DWORD>(held.size()), &n, &o.ov);
    if (!ok) {
        ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(Dev().EscapeCommFunction(h, SETXON)) << Dev().GetLastError();
    if (!ok) {
        ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 5000), WAIT_OBJECT_0);
        ASSERT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE));
    }
    EXPECT_EQ(n, held.size());
    AwaitVerdict(escape::kReleasedByXon);
}

TEST_F(Com1, WaitCommEventReportsReceivedBytes) {
    ASSERT_TRUE(Dev().SetCommMask(h, EV_RXCHAR)) << Dev().GetLastError();
    Overlapped o;
    DWORD mask = 0;
    ASSERT_FALSE(Dev().WaitCommEvent(h, &mask, &o.ov)) << "nothing was sent yet";
    ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    WriteAll(wait_event::kHello.cue);
    ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 10000), WAIT_OBJECT_0);
    DWORD n = 0;
    EXPECT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE)) << Dev().GetLastError();
    EXPECT_EQ(mask, EV_RXCHAR);
    EXPECT_GT(Status().cbInQue, 0u);
    EXPECT_EQ(ReadReply(wait_event::kHello), wait_event::kHello.reply);
    EXPECT_EQ(Status().cbInQue, 0u);

    // Bytes that come while no wait is outstanding are reported by the next wait.
    Dev().ResetEvent(o.ov.hEvent);
    WriteAll(wait_event::kLate.cue);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Status().cbInQue < wait_event::kLate.reply.size() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mask = 0;
    if (!Dev().WaitCommEvent(h, &mask, &o.ov)) {
        ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
        ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 2000), WAIT_OBJECT_0);
        EXPECT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE)) << Dev().GetLastError();
    }
    EXPECT_EQ(mask, EV_RXCHAR);
    EXPECT_EQ(ReadReply(wait_event::kLate), wait_event::kLate.reply);

    // Modem line changes are reported with their own bits (the loopback wiring turns RTS
    // into CTS and DTR into DSR).
    ASSERT_TRUE(Dev().SetCommMask(h, EV_RXCHAR | EV_CTS | EV_DSR)) << Dev().GetLastError();
    const struct {
        DWORD code, event;
    } changes[] = {{CLRRTS, EV_CTS}, {CLRDTR, EV_DSR}, {SETRTS, EV_CTS}};
    for (const auto& c : changes) {
        SCOPED_TRACE(testing::Message() << "escape code " << c.code);
        Dev().ResetEvent(o.ov.hEvent);
        mask = 0;
        ASSERT_FALSE(Dev().WaitCommEvent(h, &mask, &o.ov));
        ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
        ASSERT_TRUE(Dev().EscapeCommFunction(h, c.code)) << Dev().GetLastError();
        ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 5000), WAIT_OBJECT_0);
        EXPECT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE)) << Dev().GetLastError();
        EXPECT_EQ(mask, c.event);
    }
}

TEST_F(Com1, TransfersEveryByteValueBothWays) {
    const Step& echo = transfers::kEcho;
    WriteAll(echo.cue);
    const std::string back = ReadReply(echo);
    ASSERT_EQ(back.size(), echo.reply.size());
    EXPECT_TRUE(back == echo.reply) << "the received bytes differ from the pattern";
}

// The component stops its worker's wait by clearing the mask or closing the device.
TEST_F(Com1, MaskOfNothingAndCloseReleaseAPendingWait) {
    ASSERT_TRUE(Dev().SetCommMask(h, EV_RXCHAR));
    Overlapped o;
    DWORD mask = 0xFFFF;
    ASSERT_FALSE(Dev().WaitCommEvent(h, &mask, &o.ov));
    ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    // Windows answers TRUE; Wine releases the wait too but answers FALSE with 995.
    if (!Dev().SetCommMask(h, 0)) {
        EXPECT_EQ(Dev().GetLastError(), ERROR_OPERATION_ABORTED);
    }
    ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 2000), WAIT_OBJECT_0);
    DWORD n = 0;
    if (Dev().GetOverlappedResult(h, &o.ov, &n, FALSE)) {
        EXPECT_EQ(mask, 0u);
    } else {
        EXPECT_EQ(Dev().GetLastError(), ERROR_OPERATION_ABORTED);
    }

    ASSERT_TRUE(Dev().SetCommMask(h, EV_RXCHAR));
    Dev().ResetEvent(o.ov.hEvent);
    ASSERT_FALSE(Dev().WaitCommEvent(h, &mask, &o.ov));
    ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    std::thread closer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(Dev().CloseHandle(h));
    });
    EXPECT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 3000), WAIT_OBJECT_0);
    closer.join();
    h = INVALID_HANDLE_VALUE;

    // The device is free again.
    h = OpenCom1();
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << Dev().GetLastError();
}

TEST_F(Com1, PendingReadAndPurgedInputQueue) {
    COMMTIMEOUTS forever{0, 0, 0, 0, 0};  // a read waits for all its bytes
    ASSERT_TRUE(Dev().SetCommTimeouts(h, &forever));
    using namespace pending_read;
    Overlapped o;
    char buf[16];
    DWORD n = 0;
    ASSERT_FALSE(Dev().ReadFile(h, buf, static_cast<DWORD>(kData.reply.size()), &n, &o.ov));
    ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE));
    EXPECT_EQ(Dev().GetLastError(), ERROR_IO_INCOMPLETE);
    WriteAll(kData.cue);
    ASSERT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, TRUE)) << Dev().GetLastError();
    EXPECT_EQ(std::string(buf, n), kData.reply);

    WriteAll(kJunk.cue);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Status().cbInQue < kJunk.reply.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Status().cbInQue, kJunk.reply.size());
    EXPECT_TRUE(Dev().PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR)) << Dev().GetLastError();
    EXPECT_EQ(Status().cbInQue, 0u);

    // A read started now gets only what is sent after the purge.
    Dev().ResetEvent(o.ov.hEvent);
    ASSERT_FALSE(Dev().ReadFile(h, buf, static_cast<DWORD>(kMore.reply.size()), &n, &o.ov));
    ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    WriteAll(kMore.cue);
    ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE)) << Dev().GetLastError();
    EXPECT_EQ(std::string(buf, n), kMore.reply);
}

// The peer closes both sides of the pty under a pending wait, as an unplugged USB adapter
// vanishes. Windows ends the pending wait with an error of the device-gone set; Wine's serial
// driver leaves it pending for ever (the component then learns it from its next read or
// write). Both fail writes and status calls with a code of that set: Wine with
// ERROR_NOT_READY (21), from the EIO of the hung-up pty.
TEST_F(Com1, HangUpUnderAPendingWait) {
    ASSERT_TRUE(Dev().SetCommMask(h, EV_RXCHAR));
    Overlapped o;
    DWORD mask = 0xFFFF;
    ASSERT_FALSE(Dev().WaitCommEvent(h, &mask, &o.ov));
    ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    WriteAll(hang_up::kUnplug.cue);
    // Every call from here on meets the gone device; none may hang.
    Watchdog dog("the calls on the unplugged device", std::chrono::seconds(20));
    const DWORD waited = Dev().WaitForSingleObject(o.ov.hEvent, 1000);
    if (waited == WAIT_OBJECT_0) {
        DWORD n = 0;
        EXPECT_FALSE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE));
        const DWORD e = Dev().GetLastError();
        EXPECT_TRUE(IsDeviceGoneError(e) || e == ERROR_OPERATION_ABORTED) << e;
    } else {
        EXPECT_EQ(waited, static_cast<DWORD>(WAIT_TIMEOUT));  // Wine
        std::printf("[ wine ] a pending WaitCommEvent is not ended by the hang-up\n");
    }
    Overlapped w;
    DWORD n = 0;
    BOOL wrote = Dev().WriteFile(h, "x", 1, &n, &w.ov);
    DWORD e = wrote ? 0 : Dev().GetLastError();
    if (!wrote && e == ERROR_IO_PENDING) {
        EXPECT_EQ(Dev().WaitForSingleObject(w.ov.hEvent, 2000), WAIT_OBJECT_0);
        wrote = Dev().GetOverlappedResult(h, &w.ov, &n, FALSE);
        e = wrote ? 0 : Dev().GetLastError();
    }
    EXPECT_FALSE(wrote);
    EXPECT_TRUE(IsDeviceGoneError(e)) << "write: " << e;
    DWORD errors = 0;
    COMSTAT st{};
    EXPECT_FALSE(Dev().ClearCommError(h, &errors, &st));
    EXPECT_TRUE(IsDeviceGoneError(Dev().GetLastError())) << "ClearCommError: " << Dev().GetLastError();
    std::printf("[ wine ] after the hang-up: write error %lu, ClearCommError error %lu\n",
                static_cast<unsigned long>(e), static_cast<unsigned long>(Dev().GetLastError()));
    // Closing the handle still ends the wait, and frees the record's event.
    EXPECT_TRUE(Dev().CloseHandle(h));
    h = INVALID_HANDLE_VALUE;
    EXPECT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 3000), WAIT_OBJECT_0);
}

}  // namespace
