// The network ports through the platform's device services against a server played by the
// test: what goes on the wire for each call, what the server's messages do, and that nothing
// waits for an answer the server may never give.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "FakeServer.h"
#include "TempDeviceMap.h"
#include "device/DeviceServices.h"
#include "device/OpenDiagnosis.h"
#include "device/net/Telnet.h"

namespace flashmon::device::net {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The client's stream taken apart: its data, its negotiations, its COM-PORT commands.
struct Wire : TelnetSink {
    Bytes data;
    std::vector<Bytes> negotiations;
    std::vector<Bytes> comPort;
    void Data(const std::uint8_t* b, std::size_t n) override { data.insert(data.end(), b, b + n); }
    void Negotiation(std::uint8_t verb, std::uint8_t option) override { negotiations.push_back({verb, option}); }
    void Subnegotiation(std::uint8_t option, const Bytes& payload) override {
        if (option == telnet::kComPort) comPort.push_back(payload);
    }
};

Wire Decode(const Bytes& stream) {
    Wire w;
    TelnetDecoder().Feed(stream.data(), stream.size(), w);
    return w;
}

// The server's NOTIFY-MODEMSTATE with the modem lines in bits.
Bytes ModemState(std::uint8_t bits) {
    return {telnet::kIac, telnet::kSb, telnet::kComPort, comport::kServerOffset + comport::kNotifyModemState, bits,
            telnet::kIac, telnet::kSe};
}

class NetPort : public ::testing::Test {
protected:
    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) dev_.CloseHandle(handle_);
        for (HANDLE e : events_) dev_.CloseHandle(e);
    }

    HANDLE Open(const std::string& name) {
        return dev_.CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    }
    // Opens url on the test's server and takes the client's greeting.
    void Connect(const char* scheme) {
        handle_ = Open(server_.Url(scheme));
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << ExplainOpenFailure(server_.Url(scheme));
        ASSERT_TRUE(server_.Accept());
        if (std::string(scheme) == "rfc2217") {
            const Wire hello = Decode(server_.Receive(15));
            EXPECT_THAT(hello.negotiations, ::testing::Contains(Bytes {telnet::kWill, telnet::kComPort}));
        }
    }
    OVERLAPPED Record() {
        OVERLAPPED o {};
        o.hEvent = dev_.CreateEventA(nullptr, TRUE, FALSE, nullptr);
        events_.push_back(o.hEvent);
        return o;
    }
    DCB State(DWORD rate, BYTE size, BYTE parity, BYTE stop) {
        DCB dcb {};
        EXPECT_TRUE(dev_.GetCommState(handle_, &dcb));
        dcb.BaudRate = rate;
        dcb.ByteSize = size;
        dcb.Parity = parity;
        dcb.StopBits = stop;
        return dcb;
    }
    bool Write(const Bytes& bytes, DWORD* written = nullptr) {
        OVERLAPPED o = Record();
        DWORD n = 0;
        const BOOL ok = dev_.WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &o);
        if (written) *written = n;
        return ok && n == bytes.size();
    }
    Bytes Read(std::size_t want) {
        COMMTIMEOUTS t {0, 0, 3000, 0, 0};
        EXPECT_TRUE(dev_.SetCommTimeouts(handle_, &t));
        Bytes got(want);
        OVERLAPPED o = Record();
        DWORD n = 0;
        EXPECT_TRUE(dev_.ReadFile(handle_, got.data(), static_cast<DWORD>(want), &n, &o));
        got.resize(n);
        return got;
    }

    DeviceServices& dev_ = PlatformDeviceServices();
    FakeServer server_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::vector<HANDLE> events_;
};

TEST_F(NetPort, SendsTheControlBlockLinesBreakAndPurgesAsComPortCommandsWithoutWaitingForAnswers) {
    Connect("rfc2217");
    // Set before the server has taken the option: held back, then sent when it does.
    DCB dcb = State(57600, 8, NOPARITY, ONESTOPBIT);
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    ASSERT_TRUE(dev_.SetCommState(handle_, &dcb));
    EXPECT_TRUE(Decode(server_.Receive(1, 200)).comPort.empty());
    server_.Send({telnet::kIac, telnet::kDo, telnet::kComPort});
    server_.Send(ModemState(comport::kModemCts));  // as ser2net tells it once the option is on
    const std::vector<Bytes> first {
        {comport::kSetBaudRate, 0x00, 0x00, 0xE1, 0x00},
        {comport::kSetDataSize, 8},
        {comport::kSetParity, 1},
        {comport::kSetStopSize, 1},
        {comport::kSetControl, comport::kNoFlowControl},
        {comport::kSetControl, comport::kDtrOn},
        {comport::kSetControl, comport::kRtsOff},
    };
    EXPECT_EQ(Decode(server_.Receive(7 * 6 + 3)).comPort, first);

    // The server answers none of what follows; no call waits for it.
    const auto start = Clock::now();
    struct Format {
        BYTE size, parity, stop;
        std::uint8_t wireParity, wireStop;
    };
    for (const Format f : {Format {7, EVENPARITY, TWOSTOPBITS, 3, 2}, Format {8, ODDPARITY, ONESTOPBIT, 2, 1},
                           Format {8, MARKPARITY, ONESTOPBIT, 4, 1}, Format {8, SPACEPARITY, ONESTOPBIT, 5, 1},
                           Format {5, NOPARITY, ONE5STOPBITS, 1, 3}}) {
        DCB d = State(115200, f.size, f.parity, f.stop);
        d.fOutxCtsFlow = 1;
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
        ASSERT_TRUE(dev_.SetCommState(handle_, &d));
        const std::vector<Bytes> sent = Decode(server_.Receive(5 * 6 + 3)).comPort;
        ASSERT_EQ(sent.size(), 6u) << int(f.size);  // rate, size, parity, stop, flow, DTR; no RTS
        EXPECT_EQ(sent[0], (Bytes {comport::kSetBaudRate, 0x00, 0x01, 0xC2, 0x00}));
        EXPECT_EQ(sent[1], (Bytes {comport::kSetDataSize, f.size}));
        EXPECT_EQ(sent[2], (Bytes {comport::kSetParity, f.wireParity}));
        EXPECT_EQ(sent[3], (Bytes {comport::kSetStopSize, f.wireStop}));
        EXPECT_EQ(sent[4], (Bytes {comport::kSetControl, comport::kHardwareFlowControl}));
    }
    for (DWORD f : {SETBREAK, CLRBREAK, CLRDTR, SETDTR, CLRRTS, SETRTS}) ASSERT_TRUE(dev_.EscapeCommFunction(handle_, f));
    ASSERT_TRUE(dev_.PurgeComm(handle_, PURGE_RXCLEAR));
    ASSERT_TRUE(dev_.PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_LT(Clock::now() - start, 2s);
    const std::vector<Bytes> controls {
        {comport::kSetControl, comport::kBreakOn}, {comport::kSetControl, comport::kBreakOff},
        {comport::kSetControl, comport::kDtrOff},  {comport::kSetControl, comport::kDtrOn},
        {comport::kSetControl, comport::kRtsOff},  {comport::kSetControl, comport::kRtsOn},
        {comport::kPurgeData, comport::kPurgeReceive},
        {comport::kPurgeData, comport::kPurgeReceive | comport::kPurgeTransmit},
    };
    EXPECT_EQ(Decode(server_.Receive(8 * 6)).comPort, controls);
    // And the port works.
    ASSERT_TRUE(Write({'o', 'k'}));
    EXPECT_EQ(Decode(server_.Receive(2)).data, (Bytes {'o', 'k'}));
}

TEST_F(NetPort, Bytes0xFFCrossIntactBothWays) {
    Connect("rfc2217");
    Bytes image(4096, 0xFF);
    for (int i = 0; i < 256; ++i) image[static_cast<std::size_t>(i) * 7] = static_cast<std::uint8_t>(i);
    const auto ffs = static_cast<std::size_t>(std::count(image.begin(), image.end(), 0xFF));
    ASSERT_TRUE(dev_.SetCommMask(handle_, EV_TXEMPTY));
    ASSERT_TRUE(Write(image));
    const Bytes wire = server_.Receive(image.size() + ffs);
    EXPECT_EQ(wire.size(), image.size() + ffs) << "each 0xFF goes doubled";
    EXPECT_EQ(Decode(wire).data, image);
    // The send queue drained: EV_TXEMPTY.
    OVERLAPPED w = Record();
    DWORD mask = 0;
    if (!dev_.WaitCommEvent(handle_, &mask, &w)) {
        ASSERT_EQ(dev_.GetLastError(), ERROR_IO_PENDING);
        ASSERT_EQ(dev_.WaitForSingleObject(w.hEvent, 3000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(mask, DWORD {EV_TXEMPTY});

    // From the server, escaped, in pieces that cut doubled IACs apart.
    Bytes escaped;
    AppendEscaped(escaped, image.data(), image.size());
    for (std::size_t at = 0; at < escaped.size(); at += 333) {
        server_.Send(Bytes(escaped.begin() + static_cast<std::ptrdiff_t>(at),
                           escaped.begin() + static_cast<std::ptrdiff_t>(std::min(at + 333, escaped.size()))));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(Read(image.size()), image);
}

TEST_F(NetPort, ModemAndLineNotificationsBecomeStatusEventsAndErrors) {
    Connect("rfc2217");
    ASSERT_TRUE(dev_.SetCommMask(handle_, EV_CTS | EV_DSR | EV_RLSD | EV_BREAK | EV_ERR));
    OVERLAPPED w = Record();
    DWORD mask = 0;
    ASSERT_FALSE(dev_.WaitCommEvent(handle_, &mask, &w));
    ASSERT_EQ(dev_.GetLastError(), ERROR_IO_PENDING);
    // CTS and DSR on, with their delta bits, the message cut in two.
    server_.Send({telnet::kIac, telnet::kSb, telnet::kComPort});
    EXPECT_EQ(dev_.WaitForSingleObject(w.hEvent, 100), WAIT_TIMEOUT);
    server_.Send({comport::kServerOffset + comport::kNotifyModemState, 0x33, telnet::kIac, telnet::kSe});
    ASSERT_EQ(dev_.WaitForSingleObject(w.hEvent, 3000), WAIT_OBJECT_0);
    DWORD n = 0;
    ASSERT_TRUE(dev_.GetOverlappedResult(handle_, &w, &n, FALSE));
    EXPECT_EQ(mask, DWORD {EV_CTS | EV_DSR});
    DWORD status = 0;
    ASSERT_TRUE(dev_.GetCommModemStatus(handle_, &status));
    EXPECT_EQ(status, DWORD {MS_CTS_ON | MS_DSR_ON});

    // Break and a framing error on the line.
    ASSERT_FALSE(dev_.WaitCommEvent(handle_, &mask, &w));
    server_.Send({telnet::kIac, telnet::kSb, telnet::kComPort, comport::kServerOffset + comport::kNotifyLineState,
                  comport::kLineBreak | comport::kLineFraming, telnet::kIac, telnet::kSe});
    ASSERT_EQ(dev_.WaitForSingleObject(w.hEvent, 3000), WAIT_OBJECT_0);
    EXPECT_EQ(mask, DWORD {EV_BREAK | EV_ERR});
    DWORD errors = 0;
    COMSTAT stat {};
    ASSERT_TRUE(dev_.ClearCommError(handle_, &errors, &stat));
    EXPECT_EQ(errors, DWORD {CE_BREAK | CE_FRAME});
}

TEST_F(NetPort, TheServersFlowControlSuspendHoldsWritesUntilResume) {
    Connect("rfc2217");
    server_.Send({telnet::kIac, telnet::kDo, telnet::kComPort, telnet::kIac, telnet::kSb, telnet::kComPort,
                  comport::kServerOffset + comport::kFlowControlSuspend, telnet::kIac, telnet::kSe});
    std::this_thread::sleep_for(100ms);
    // With a write time-out: nothing goes, the write ends when it runs out.
    COMMTIMEOUTS t {0, 0, 0, 0, 300};
    ASSERT_TRUE(dev_.SetCommTimeouts(handle_, &t));
    DWORD written = 99;
    const auto start = Clock::now();
    EXPECT_FALSE(Write({'x'}, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_GE(Clock::now() - start, 250ms);
    COMSTAT stat {};
    ASSERT_TRUE(dev_.ClearCommError(handle_, nullptr, &stat));
    EXPECT_TRUE(stat.fXoffHold);
    // Without one: the write waits for the resume.
    t = COMMTIMEOUTS {};
    ASSERT_TRUE(dev_.SetCommTimeouts(handle_, &t));
    auto write = std::async(std::launch::async, [&] { return Write({'g', 'o'}); });
    EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(Decode(server_.Receive(1, 100)).data.empty());
    server_.Send({telnet::kIac, telnet::kSb, telnet::kComPort, comport::kServerOffset + comport::kFlowControlResume,
                  telnet::kIac, telnet::kSe});
    ASSERT_EQ(write.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(write.get());
    EXPECT_EQ(Decode(server_.Receive(2)).data, (Bytes {'g', 'o'}));
}

TEST_F(NetPort, RawTcpCarriesBytesAsTheyAreAndSendsNoSettings) {
    Connect("socket");
    DCB dcb = State(57600, 8, NOPARITY, ONESTOPBIT);
    ASSERT_TRUE(dev_.SetCommState(handle_, &dcb));
    ASSERT_TRUE(Write({0xFF, 'a', 0xFF}));
    EXPECT_EQ(server_.Receive(4, 300), (Bytes {0xFF, 'a', 0xFF}));
    server_.Send({0xFF, 0xFF, 0xFB, 0x2C});
    EXPECT_EQ(Read(4), (Bytes {0xFF, 0xFF, 0xFB, 0x2C}));
}

// The output lines, a break and flow control on the modem lines need a server that drives and
// reports the line. Where there is none (raw TCP, a server that declines the COM-PORT option or
// never tells the modem lines), they are refused with ERROR_NOT_SUPPORTED and nothing goes on
// the wire, rather than "done" for a reset or a break that never happened, or output held for
// ever on a CTS nobody reports.
TEST_F(NetPort, WhatThePortCannotDoIsRefusedNotDoneInNameOnly) {
    struct Case {
        const char* what;
        const char* scheme;
        Bytes server;       // what the server says once connected
        bool lines;         // DTR, RTS and break are taken
        bool ctsFlow;       // flow control on CTS is taken
        std::chrono::milliseconds bound;  // how long the refusals may wait for the server's word
    };
    const Bytes agrees {telnet::kIac, telnet::kDo, telnet::kComPort};
    Bytes toldModem = agrees;
    const Bytes cts = ModemState(comport::kModemCts);
    toldModem.insert(toldModem.end(), cts.begin(), cts.end());
    const Case cases[] = {
        {"raw TCP", "socket", {}, false, false, 100ms},
        {"the server declines the option", "rfc2217", {telnet::kIac, telnet::kDont, telnet::kComPort}, false, false,
         300ms},
        {"the server says nothing", "rfc2217", {}, false, false, 1500ms},
        {"the option taken, the modem lines never told", "rfc2217", agrees, true, false, 1500ms},
        {"the option taken and the modem lines told", "rfc2217", toldModem, true, true, 300ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server;
        handle_ = Open(server.Url(c.scheme));
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(server.Accept());
        server.Receive(15, 200);  // the greeting
        if (!c.server.empty()) server.Send(c.server);
        const auto start = Clock::now();
        for (const DWORD f : {CLRDTR, SETDTR, CLRRTS, SETRTS, SETBREAK, CLRBREAK}) {
            EXPECT_EQ(dev_.EscapeCommFunction(handle_, f) != 0, c.lines) << f;
            if (!c.lines) {
                EXPECT_EQ(dev_.GetLastError(), DWORD {ERROR_NOT_SUPPORTED}) << f;
            }
        }
        DCB dcb = State(57600, 8, NOPARITY, ONESTOPBIT);
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        EXPECT_EQ(dev_.SetCommState(handle_, &dcb) != 0, c.ctsFlow);
        if (!c.ctsFlow) {
            EXPECT_EQ(dev_.GetLastError(), DWORD {ERROR_NOT_SUPPORTED});
            DCB now {};
            ASSERT_TRUE(dev_.GetCommState(handle_, &now));
            EXPECT_FALSE(now.fOutxCtsFlow);  // the port keeps what it had
        }
        EXPECT_LT(Clock::now() - start, c.bound);
        const Wire wire = Decode(server.Receive(1 << 16, 300));
        const auto sent = [&](std::uint8_t control) {
            return std::count(wire.comPort.begin(), wire.comPort.end(), Bytes {comport::kSetControl, control}) > 0;
        };
        EXPECT_EQ(sent(comport::kDtrOff) && sent(comport::kBreakOn), c.lines);
        EXPECT_EQ(sent(comport::kHardwareFlowControl), c.ctsFlow);
        // The port still carries bytes.
        ASSERT_TRUE(Write({'o', 'k'}));
        EXPECT_EQ(Decode(server.Receive(2)).data, (Bytes {'o', 'k'}));
        if (c.ctsFlow) {
            // A CTS the server reports off holds the output, as on a local line.
            COMSTAT stat {};
            ASSERT_TRUE(dev_.ClearCommError(handle_, nullptr, &stat));
            EXPECT_FALSE(stat.fCtsHold);
            server.Send(ModemState(0));
            std::this_thread::sleep_for(100ms);
            ASSERT_TRUE(dev_.ClearCommError(handle_, nullptr, &stat));
            EXPECT_TRUE(stat.fCtsHold);
        }
        EXPECT_TRUE(dev_.CloseHandle(handle_));
        handle_ = INVALID_HANDLE_VALUE;
    }
}

// A server that answers the offer a moment after connecting (ser2net, on a real network): a
// line change asked for at once waits for the answer, then goes.
TEST_F(NetPort, ALineChangeRightAfterConnectingWaitsForTheServersAnswer) {
    handle_ = Open(server_.Url("rfc2217"));
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(server_.Accept());
    auto answer = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);
        server_.Send({telnet::kIac, telnet::kDo, telnet::kComPort});
    });
    EXPECT_TRUE(dev_.EscapeCommFunction(handle_, CLRDTR));
    answer.get();
    EXPECT_THAT(Decode(server_.Receive(1 << 16, 500)).comPort,
                ::testing::Contains(Bytes {comport::kSetControl, comport::kDtrOff}));
}

// The input queue holds no more than its size (SetupComm), both kinds of port; and a read of
// more than a full queue holds gets the rest as it comes, not after its time-out.
TEST_F(NetPort, TheInputQueueKeepsItsSizeAndAReadOfMoreGoesOnAtOnce) {
    for (const char* scheme : {"socket", "rfc2217"}) {
        SCOPED_TRACE(scheme);
        FakeServer server;
        handle_ = Open(server.Url(scheme));
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(dev_.SetupComm(handle_, 16, 16));
        Bytes sent(3000);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>('a' + i % 26);
        server.Send(sent);
        std::this_thread::sleep_for(200ms);
        COMSTAT stat {};
        ASSERT_TRUE(dev_.ClearCommError(handle_, nullptr, &stat));
        EXPECT_GT(stat.cbInQue, 0u);
        EXPECT_LE(stat.cbInQue, 16u);
        // The component's read time-outs: up to a second for what is asked.
        COMMTIMEOUTS t {0xFFFFFFFFu, 0, 1000, 0, 0};
        ASSERT_TRUE(dev_.SetCommTimeouts(handle_, &t));
        Bytes got(sent.size());
        OVERLAPPED o = Record();
        DWORD n = 0;
        const auto start = Clock::now();
        EXPECT_TRUE(dev_.ReadFile(handle_, got.data(), static_cast<DWORD>(got.size()), &n, &o));
        EXPECT_LT(Clock::now() - start, 500ms);
        got.resize(n);
        EXPECT_TRUE(got == sent) << n << " bytes read";
        EXPECT_TRUE(dev_.CloseHandle(handle_));
        handle_ = INVALID_HANDLE_VALUE;
    }
}

// An open that retries a lost connection hands the connect to the background when the server
// is slow to answer; a connection made there that no open takes is closed, not held: it would
// keep the server's port, and ser2net (kickolduser) would then give the port to it over the
// user's own next connection.
TEST_F(NetPort, ARetrysConnectionThatNoOpenTakesIsClosed) {
    FakeServer server(0);
    const std::string url = server.Url("socket");
    handle_ = Open(url);
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(server.Accept());
    server.FillQueue();
    // The connection is lost: the next open of the URL is a retry.
    ASSERT_TRUE(dev_.SetCommMask(handle_, EV_RXCHAR));
    OVERLAPPED w = Record();
    DWORD mask = 0;
    ASSERT_FALSE(dev_.WaitCommEvent(handle_, &mask, &w));
    server.CloseConnection();
    ASSERT_EQ(dev_.WaitForSingleObject(w.hEvent, 3000), WAIT_OBJECT_0);
    EXPECT_TRUE(dev_.CloseHandle(handle_));
    handle_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(Open(url), INVALID_HANDLE_VALUE);
    EXPECT_THAT(ExplainOpenFailure(url), HasSubstr("has not answered yet"));
    // The server takes connections again: the retry's goes through behind, and nobody opens.
    server.EmptyQueue();
    ASSERT_TRUE(server.Accept(5000)) << "the retry's connect never came";
    EXPECT_TRUE(server.PeerCloses(4000)) << "the retry's connection is still held";
}

// A server that has stopped reading: what it was sent fills its small receive buffer and the
// client's send buffer.
class StalledServer : public NetPort {
protected:
    static constexpr int kReceiveBuffer = 4096;

    // Opens an rfc2217 port on server, the COM-PORT option on, and fills the connection: a
    // write with no time-out, ended by a purge once the send queue has stopped growing.
    void OpenAndFill(FakeServer& server) {
        handle_ = Open(server.Url("rfc2217"));
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(server.Accept());
        server.Send({telnet::kIac, telnet::kDo, telnet::kComPort});
        std::this_thread::sleep_for(50ms);
        COMMTIMEOUTS none {};
        ASSERT_TRUE(dev_.SetCommTimeouts(handle_, &none));
        const Bytes fill(1 << 22, 'f');
        OVERLAPPED o = Record();
        auto write = std::async(std::launch::async, [&] {
            DWORD n = 0;
            dev_.WriteFile(handle_, fill.data(), static_cast<DWORD>(fill.size()), &n, &o);
            return n;
        });
        DWORD queued = 0;
        int still = 0;
        for (const auto until = Clock::now() + 5s; still < 4 && Clock::now() < until;) {
            std::this_thread::sleep_for(50ms);
            COMSTAT stat {};
            ASSERT_TRUE(dev_.ClearCommError(handle_, nullptr, &stat));
            still = stat.cbOutQue > 0 && stat.cbOutQue == queued ? still + 1 : 0;
            queued = stat.cbOutQue;
        }
        ASSERT_EQ(still, 4) << "the send queue never filled";
        ASSERT_TRUE(dev_.PurgeComm(handle_, PURGE_TXABORT));
        ASSERT_EQ(write.wait_for(2s), std::future_status::ready);
        filled_ = write.get();
        ASSERT_GT(filled_, 0u);
        ASSERT_LT(filled_, fill.size());
    }

    // A new stalled server, with the port opened on it and filled.
    void Stall() {
        if (handle_ != INVALID_HANDLE_VALUE) dev_.CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        stalled_ = std::make_unique<FakeServer>(4, kReceiveBuffer);
        OpenAndFill(*stalled_);
    }

    std::unique_ptr<FakeServer> stalled_;
    DWORD filled_ = 0;
};

// No call waits on such a server past its own bound: control messages a few hundred ms, a
// write its time-out (stretched until the connection has taken nothing for 3 s), a close not
// at all. The reader goes on reading meanwhile.
TEST_F(StalledServer, NoCallWaitsPastItsBound) {
    struct Case {
        const char* what;
        Bytes fromServer;  // sent once the connection is full, before the call
        std::function<bool()> call;
        std::chrono::milliseconds bound;
        std::chrono::milliseconds quiet = 0ms;  // how long the full connection sits before the call
    };
    const auto write = [&](COMMTIMEOUTS t) {
        DWORD written = 99;
        return dev_.SetCommTimeouts(handle_, &t) && !Write({'w'}, &written) && written == 0;
    };
    const Case cases[] = {
        {"purge", {}, [&] { return dev_.PurgeComm(handle_, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) != 0; },
         1000ms},
        {"DTR", {}, [&] { return dev_.EscapeCommFunction(handle_, CLRDTR) != 0; }, 1000ms},
        {"break", {}, [&] { return dev_.EscapeCommFunction(handle_, SETBREAK) != 0; }, 1000ms},
        {"set state", {}, [&] {
             DCB d = State(115200, 7, EVENPARITY, ONESTOPBIT);
             return dev_.SetCommState(handle_, &d) != 0;
         }, 1000ms},
        // The server's DO has the reader answer, into the full connection.
        {"write, an answer queued", {telnet::kIac, telnet::kDo, telnet::kEcho},
         [&] { return write(COMMTIMEOUTS {0, 0, 0, 0, 200}); }, 4000ms},
        // Taking nothing for longer than a burst of a slow line takes: its own time-out.
        {"write, the connection stalled for long", {}, [&] { return write(COMMTIMEOUTS {0, 0, 0, 0, 200}); }, 700ms,
         3200ms},
        {"write, a purge queued", {}, [&] {
             return dev_.PurgeComm(handle_, PURGE_RXCLEAR) && write(COMMTIMEOUTS {0, 0, 0, 10, 0});
         }, 4000ms},
        {"read after an answer", {telnet::kIac, telnet::kDo, telnet::kEcho}, [&] {
             std::this_thread::sleep_for(100ms);  // the answer queued before these come
             stalled_->Send({'h', 'i'});
             return Read(2) == Bytes {'h', 'i'};
         }, 1000ms},
        {"close under a write with no time-out", {telnet::kIac, telnet::kDo, telnet::kEcho}, [&] {
             COMMTIMEOUTS none {};
             dev_.SetCommTimeouts(handle_, &none);
             OVERLAPPED o = Record();
             auto blocked = std::async(std::launch::async, [&] {
                 DWORD n = 0;
                 const Bytes more(1000, 'm');
                 return dev_.WriteFile(handle_, more.data(), static_cast<DWORD>(more.size()), &n, &o);
             });
             std::this_thread::sleep_for(100ms);
             const bool closed = dev_.CloseHandle(handle_) != 0;
             handle_ = INVALID_HANDLE_VALUE;
             return closed && blocked.wait_for(500ms) == std::future_status::ready && !blocked.get();
         }, 1000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stall();
        if (HasFatalFailure()) return;
        if (!c.fromServer.empty()) stalled_->Send(c.fromServer);
        std::this_thread::sleep_for(50ms + c.quiet);
        const auto start = Clock::now();
        auto done = std::async(std::launch::async, c.call);
        if (done.wait_for(c.bound) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting after " << c.bound.count() << " ms";
            stalled_->CloseConnection();  // a broken connection ends it
        }
        EXPECT_TRUE(done.get());
        EXPECT_LT(Clock::now() - start, c.bound);
        if (handle_ != INVALID_HANDLE_VALUE) {
            const auto closing = Clock::now();
            EXPECT_TRUE(dev_.CloseHandle(handle_));
            EXPECT_LT(Clock::now() - closing, 500ms) << "the close";
            handle_ = INVALID_HANDLE_VALUE;
        }
    }
}

// What had to wait goes out whole and in order once the server reads again: a command cut
// short by a full connection is ended before anything else.
TEST_F(StalledServer, WhatWaitedGoesOutWholeOnceTheServerReads) {
    Stall();
    if (HasFatalFailure()) return;
    for (DWORD f : {CLRDTR, SETBREAK, CLRBREAK, SETDTR}) ASSERT_TRUE(dev_.EscapeCommFunction(handle_, f));
    ASSERT_TRUE(dev_.PurgeComm(handle_, PURGE_RXCLEAR));
    COMMTIMEOUTS t {0, 0, 0, 0, 0};
    ASSERT_TRUE(dev_.SetCommTimeouts(handle_, &t));
    auto write = std::async(std::launch::async, [&] { return Write({'o', 'k', 0xFF}); });
    // The server reads again: everything, until nothing more comes.
    Bytes wire;
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        const Bytes got = stalled_->Receive(1 << 20, 300);
        wire.insert(wire.end(), got.begin(), got.end());
        if (got.empty() && write.wait_for(0s) == std::future_status::ready) break;
    }
    ASSERT_EQ(write.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(write.get());
    const Wire w = Decode(wire);
    Bytes data(filled_, 'f');
    data.insert(data.end(), {'o', 'k', 0xFF});
    EXPECT_EQ(w.data.size(), data.size());
    EXPECT_TRUE(w.data == data) << "the data on the wire is not what was written";
    const std::vector<Bytes> controls {
        {comport::kSetControl, comport::kDtrOff},  {comport::kSetControl, comport::kBreakOn},
        {comport::kSetControl, comport::kBreakOff}, {comport::kSetControl, comport::kDtrOn},
        {comport::kPurgeData, comport::kPurgeReceive},
    };
    EXPECT_EQ(w.comPort, controls);
}

// Both kinds of port: the server going away is a device gone, as an unplugged adapter is.
TEST_F(NetPort, ALostConnectionIsADeviceGone) {
    for (const char* scheme : {"rfc2217", "socket"}) {
        SCOPED_TRACE(scheme);
        FakeServer server;
        handle_ = Open(server.Url(scheme));
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(dev_.SetCommMask(handle_, EV_RXCHAR));
        OVERLAPPED w = Record();
        DWORD mask = 0;
        ASSERT_FALSE(dev_.WaitCommEvent(handle_, &mask, &w));
        server.Send({'e', 'n', 'd'});
        ASSERT_EQ(dev_.WaitForSingleObject(w.hEvent, 3000), WAIT_OBJECT_0);
        EXPECT_EQ(mask, DWORD {EV_RXCHAR});
        // A wait under way when the connection ends ends with the code of a device gone.
        ASSERT_FALSE(dev_.WaitCommEvent(handle_, &mask, &w));
        ASSERT_EQ(dev_.GetLastError(), ERROR_IO_PENDING);
        server.CloseConnection();
        ASSERT_EQ(dev_.WaitForSingleObject(w.hEvent, 3000), WAIT_OBJECT_0);
        DWORD n = 0;
        EXPECT_FALSE(dev_.GetOverlappedResult(handle_, &w, &n, TRUE));
        EXPECT_EQ(dev_.GetLastError(), ERROR_GEN_FAILURE);
        // What came before it is still read; then every call says the device is gone.
        EXPECT_EQ(Read(3), (Bytes {'e', 'n', 'd'}));
        char c;
        OVERLAPPED r = Record();
        EXPECT_FALSE(dev_.ReadFile(handle_, &c, 1, &n, &r));
        EXPECT_EQ(dev_.GetLastError(), ERROR_GEN_FAILURE);
        EXPECT_FALSE(Write({'x'}));
        EXPECT_EQ(dev_.GetLastError(), ERROR_GEN_FAILURE);
        EXPECT_FALSE(dev_.WaitCommEvent(handle_, &mask, &w));
        EXPECT_EQ(dev_.GetLastError(), ERROR_GEN_FAILURE);
        EXPECT_FALSE(dev_.ClearCommError(handle_, nullptr, nullptr));
        EXPECT_EQ(dev_.GetLastError(), ERROR_GEN_FAILURE);
        EXPECT_TRUE(dev_.CloseHandle(handle_));
        handle_ = INVALID_HANDLE_VALUE;
    }
}

TEST_F(NetPort, AConnectionThatCannotBeMadeSaysWhy) {
    struct Case {
        std::string name;
        const char* reason;
    };
    const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(test::UnusedPort());
    const Case cases[] = {
        {refused, "the connection was refused"},
        {"socket://no-such-host.invalid:4001", "could not be resolved"},
        {"rfc2217://lab-host", "write it as rfc2217://HOST:PORT or socket://HOST:PORT"},
    };
    for (const Case& c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(dev_.GetLastError(), ERROR_FILE_NOT_FOUND) << c.name;
        const std::string why = ExplainOpenFailure(c.name);
        EXPECT_THAT(why, HasSubstr(c.reason));
        EXPECT_EQ(why.rfind(c.name, 0), 0u) << why;
        EXPECT_LT(Clock::now() - start, 2s) << c.name;
    }
    // A server whose queue of connections is full drops the next one unanswered.
    FakeServer full(0);
    std::vector<HANDLE> queued;
    HANDLE h = INVALID_HANDLE_VALUE;
    const auto start = Clock::now();
    for (int i = 0; i < 8 && (h = Open(full.Url("socket"))) != INVALID_HANDLE_VALUE; ++i) queued.push_back(h);
    for (HANDLE q : queued) dev_.CloseHandle(q);
    ASSERT_EQ(h, INVALID_HANDLE_VALUE) << "the listener took every connection";
    EXPECT_THAT(ExplainOpenFailure(full.Url("socket")), HasSubstr("did not answer within 3 seconds"));
    EXPECT_LT(Clock::now() - start, 6s);
    // Opened again (a retry), neither waits out a connect: the answer that comes at once is
    // given, else the connect goes on behind.
    const auto again = Clock::now();
    EXPECT_EQ(Open(full.Url("socket")), INVALID_HANDLE_VALUE);
    EXPECT_THAT(ExplainOpenFailure(full.Url("socket")), HasSubstr("has not answered yet"));
    EXPECT_EQ(Open(refused), INVALID_HANDLE_VALUE);
    EXPECT_THAT(ExplainOpenFailure(refused), HasSubstr("the connection was refused"));
    EXPECT_LT(Clock::now() - again, 1s);
}

TEST_F(NetPort, ADeviceMapEntryMayBeAFileHoldingAUrl) {
    const flashmon::test::TempDeviceMap map;
    std::ofstream(map.Link(7)) << "  " << server_.Url("rfc2217") << "\n";
    handle_ = Open("COM7");
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << ExplainOpenFailure("COM7");
    EXPECT_TRUE(server_.Accept());
    const std::string refused = "socket://127.0.0.1:" + std::to_string(test::UnusedPort());
    std::ofstream(map.Link(8)) << refused << "\n";
    EXPECT_EQ(Open("\\\\.\\COM8"), INVALID_HANDLE_VALUE);
    EXPECT_THAT(ExplainOpenFailure("COM8"), HasSubstr("COM8 (mapped to " + refused + "): the connection was refused"));
}

}  // namespace
}  // namespace flashmon::device::net
