// The Windows device services on a real serial device: COM1, which the test set-up maps to a
// Linux pseudo-terminal whose master side is driven by the Linux peer (peer/). Each case here
// has a partner of the same name there; they meet through marker bytes on the line.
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

#include "LineProtocol.h"
#include "device/DeviceServices.h"

using namespace flashmon::device;
using flashmon::wintest::kAck;
using flashmon::wintest::kBulkSize;
using flashmon::wintest::Pattern;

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

    // Tells the peer that a step is reached and waits for its verdict.
    void Step(char Marker) {
        WriteAll(std::string(1, Marker));
        EXPECT_EQ(ReadUpTo(1), std::string(1, kAck)) << "the peer refused step " << Marker;
    }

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
    Step('o');
}

// The peer checks the line settings of the pty after each marker (same table there). A pty
// always keeps 8 data bits without parity, so the table varies what it does keep: the rate,
// the stop bits and the flow control.
TEST_F(Com1, LineSettingsReachTheLine) {
    enum Flow { kNone, kXonXoff, kRtsCts };
    struct Case {
        DWORD rate;
        BYTE stop;
        Flow flow;
    };
    const Case cases[] = {
        {57600, ONESTOPBIT, kNone},
        {9600, TWOSTOPBITS, kXonXoff},
        {115200, ONESTOPBIT, kRtsCts},
        {19200, TWOSTOPBITS, kNone},
    };
    char marker = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " bps, stop code " << int(c.stop)
                                        << ", flow " << c.flow);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(Dev().GetCommState(h, &dcb)) << Dev().GetLastError();
        dcb.BaudRate = c.rate;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = c.stop;
        dcb.XonChar = 17;
        dcb.XoffChar = 19;
        dcb.XonLim = 1024;
        dcb.XoffLim = 1024;
        dcb.fOutX = dcb.fInX = c.flow == kXonXoff;
        dcb.fOutxCtsFlow = c.flow == kRtsCts;
        dcb.fRtsControl = c.flow == kRtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        ASSERT_TRUE(Dev().SetCommState(h, &dcb)) << Dev().GetLastError();
        DCB back{};
        back.DCBlength = sizeof back;
        ASSERT_TRUE(Dev().GetCommState(h, &back)) << Dev().GetLastError();
        EXPECT_EQ(back.BaudRate, c.rate);
        EXPECT_EQ(back.ByteSize, 8);
        EXPECT_EQ(back.StopBits, c.stop);
        EXPECT_EQ(back.fOutX, dcb.fOutX);
        EXPECT_EQ(back.fOutxCtsFlow, dcb.fOutxCtsFlow);
        Step(marker++);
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

    // XOFF holds what is written until XON: the peer hears nothing after "w" until then.
    WriteAll("w");
    ASSERT_TRUE(Dev().EscapeCommFunction(h, SETXOFF)) << Dev().GetLastError();
    Overlapped o;
    DWORD n = 0;
    BOOL ok = Dev().WriteFile(h, "x", 1, &n, &o.ov);
    if (!ok) {
        ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(Dev().EscapeCommFunction(h, SETXON)) << Dev().GetLastError();
    if (!ok) {
        ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 5000), WAIT_OBJECT_0);
        ASSERT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE));
    }
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ReadUpTo(1), std::string(1, kAck));
}

TEST_F(Com1, WaitCommEventReportsReceivedBytes) {
    ASSERT_TRUE(Dev().SetCommMask(h, EV_RXCHAR)) << Dev().GetLastError();
    Overlapped o;
    DWORD mask = 0;
    ASSERT_FALSE(Dev().WaitCommEvent(h, &mask, &o.ov)) << "nothing was sent yet";
    ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    WriteAll("r");  // the peer now sends "hello"
    ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 10000), WAIT_OBJECT_0);
    DWORD n = 0;
    EXPECT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE)) << Dev().GetLastError();
    EXPECT_EQ(mask, EV_RXCHAR);
    EXPECT_GT(Status().cbInQue, 0u);
    EXPECT_EQ(ReadUpTo(5), "hello");
    EXPECT_EQ(Status().cbInQue, 0u);

    // Bytes that come while no wait is outstanding are reported by the next wait.
    Dev().ResetEvent(o.ov.hEvent);
    WriteAll("s");  // the peer now sends "late"
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Status().cbInQue < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mask = 0;
    if (!Dev().WaitCommEvent(h, &mask, &o.ov)) {
        ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
        ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 2000), WAIT_OBJECT_0);
        EXPECT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE)) << Dev().GetLastError();
    }
    EXPECT_EQ(mask, EV_RXCHAR);
    EXPECT_EQ(ReadUpTo(4), "late");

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
    const std::string bulk = Pattern(kBulkSize);
    WriteAll(bulk);  // the peer checks it, then sends the same back
    const std::string back = ReadUpTo(bulk.size(), 30000);
    ASSERT_EQ(back.size(), bulk.size());
    EXPECT_TRUE(back == bulk) << "the received bytes differ from the pattern";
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
    Overlapped o;
    char buf[4];
    DWORD n = 0;
    ASSERT_FALSE(Dev().ReadFile(h, buf, 4, &n, &o.ov));
    ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE));
    EXPECT_EQ(Dev().GetLastError(), ERROR_IO_INCOMPLETE);
    WriteAll("p");  // the peer now sends "data"
    ASSERT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, TRUE)) << Dev().GetLastError();
    EXPECT_EQ(std::string(buf, n), "data");

    WriteAll("q");  // the peer now sends "junk"
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Status().cbInQue < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Status().cbInQue, 4u);
    EXPECT_TRUE(Dev().PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR)) << Dev().GetLastError();
    EXPECT_EQ(Status().cbInQue, 0u);

    // A read started now gets only what is sent after the purge.
    Dev().ResetEvent(o.ov.hEvent);
    ASSERT_FALSE(Dev().ReadFile(h, buf, 4, &n, &o.ov));
    ASSERT_EQ(Dev().GetLastError(), ERROR_IO_PENDING);
    WriteAll("t");  // the peer now sends "more"
    ASSERT_EQ(Dev().WaitForSingleObject(o.ov.hEvent, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(Dev().GetOverlappedResult(h, &o.ov, &n, FALSE)) << Dev().GetLastError();
    EXPECT_EQ(std::string(buf, n), "more");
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
    WriteAll("u");  // the peer unplugs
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
