// The port component on the Windows API: a TComm on "Com1", which the test set-up maps to a
// Linux pseudo-terminal whose master side the Linux peer drives (peer/comm_peer.cpp). Each
// case plays the script of the same name in Scripts.h with the peer. Received bytes come the way the program gets them:
// the worker's wait completes, the hand-over runs on this thread in CheckSynchronize, and
// the OnRxChar handler reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "Comm.h"
#include "PumpUntil.h"
#include "Scripts.h"
#include "Thread.h"
#include "Watchdog.h"

using namespace flashmon;
using namespace flashmon::wintest::comm;
using flashmon::wintest::kAck;
using flashmon::wintest::Step;
using flashmon::wintest::Watchdog;

namespace {

using flashmon::test::PumpUntil;
using namespace std::chrono_literals;

// How long a step may take under Wine.
constexpr auto kPatience = 15s;

bool DeviceIsFree() {
    HANDLE h = ::CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(h);
    return true;
}

// Com1 at the program's settings, collecting what OnRxChar reads.
class Component : public ::testing::Test {
protected:
    void SetUp() override {
        SetMainThreadToCurrent();
        Comm = std::make_unique<TComm>(nullptr);
        Comm->SetDeviceName("Com1");
        Comm->SetBaudRate(TBaudRate::br57600);
        Comm->SetMonitorEvents({TCommEventType::evRxChar});
        Comm->OnRxChar = [this](TObject* Sender, DWORD Count) {
            ++RxEvents;
            EXPECT_EQ(Sender, Comm.get());
            EXPECT_TRUE(IsMainThread());
            std::string buf(Count, '\0');
            std::int32_t n = Comm->Read(buf.data(), Count);
            EXPECT_EQ(n, static_cast<std::int32_t>(Count)) << "OnRxChar reported bytes Read did not get";
            if (n > 0) Received.append(buf.data(), static_cast<std::size_t>(n));
        };
    }
    void TearDown() override { Comm.reset(); }

    // Waits for Size received bytes and takes them.
    std::string Take(std::size_t Size, int TimeoutMs = 15000) {
        PumpUntil([&] { return Received.size() >= Size; }, std::chrono::milliseconds(TimeoutMs));
        std::string got = Received.substr(0, Size);
        Received.erase(0, got.size());
        return got;
    }

    void Send(std::string_view Bytes) {
        EXPECT_EQ(Comm->Write(Bytes.data(), static_cast<DWORD>(Bytes.size())),
                  static_cast<std::int32_t>(Bytes.size()));
    }

    void AwaitVerdict(const Step& S) {
        EXPECT_EQ(Take(1), std::string(1, kAck)) << "the peer refused step \"" << S.name << "\"";
    }
    // Tells the peer that a step is reached and waits for its verdict.
    void Reach(const Step& S) {
        Send(S.cue);
        AwaitVerdict(S);
    }
    // Waits for what the peer answers a step with, and takes it.
    std::string TakeReply(const Step& S) { return Take(S.reply.size(), S.timeoutMs); }

    std::unique_ptr<TComm> Comm;
    std::string Received;
    int RxEvents = 0;
};

TEST_F(Component, OpenAppliesTheSettingsAndCloseReleasesTheDevice) {
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    EXPECT_EQ(Comm->DataControlBlock().BaudRate, 57600u);
    Reach(open_close::kOpened);

    Comm->SetStopBits(TStopBits::sb20);  // applied to the open device at once
    Reach(open_close::kTwoStopBits);

    try {
        Comm->Open();
        ADD_FAILURE() << "a second Open did not raise";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "Port already assigned (open) (Error: -1)");
    }
    Reach(open_close::kOpenedTwice);

    // Four data bits are refused by the device, and the port goes on as it was. Windows
    // refuses them with 87 (invalid parameter), Wine with 50 (not supported).
    try {
        Comm->SetDataBits(TDataBits::da4);
        ADD_FAILURE() << "four data bits were accepted";
    } catch (const ECommError& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text == "Error updating DataControlBlock (Error: 87)" ||
                    text == "Error updating DataControlBlock (Error: 50)")
            << text;
    }
    Reach(open_close::kFourDataBits);

    // (Share mode 0 does not make a port exclusive under Wine, so that is not tested here.)
    Comm->Close();
    EXPECT_FALSE(Comm->Enabled());
    EXPECT_TRUE(DeviceIsFree());

    // No device behind the name: no error, just closed.
    Comm->SetDeviceName("COM9");
    EXPECT_NO_THROW(Comm->Open());
    EXPECT_FALSE(Comm->Enabled());
}

TEST_F(Component, ReceivesThroughOnRxChar) {
    int statEvents = 0;
    Comm->OnComStatEvent = [&](TObject*, DWORD Status, COMSTAT) {
        ++statEvents;
        EXPECT_EQ(Status, static_cast<DWORD>(EV_RXCHAR));
    };
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    Send(receive::kLine.cue);
    EXPECT_EQ(TakeReply(receive::kLine), receive::kLine.reply);
    const std::string bulk = TakeReply(receive::kBulk);
    EXPECT_EQ(bulk.size(), receive::kBulk.reply.size());
    EXPECT_TRUE(bulk == receive::kBulk.reply) << "the received bytes differ from the pattern";
    EXPECT_GT(RxEvents, 0);
    EXPECT_GE(statEvents, RxEvents);
    EXPECT_EQ(Comm->InQueCount(), 0);
}

TEST_F(Component, WritesEveryByteValue) {
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    Send(write::kBulk.cue);
    // One byte per call, as the image transfer writes.
    for (const char c : write::kSingleBytes.cue)
        ASSERT_EQ(Comm->Write(&c, 1), 1) << "byte " << int(static_cast<unsigned char>(c));
    AwaitVerdict(write::kSingleBytes);
}

// The processor time of this whole process (every thread, user and kernel), in seconds.
double ProcessCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto seconds = [](const FILETIME& t) {
        return static_cast<double>((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

// While the board takes no bytes, a write that waits for the line sleeps on its record's event:
// the stall costs next to no processor time, and the write still delivers every byte.
TEST_F(Component, StalledWriteWaitsAsleep) {
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    Send(stalled_write::kReady.cue);  // the peer stops reading from here
    const std::string& bulk = stalled_write::kHeld.cue;
    const double cpuBefore = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    Send(bulk);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    std::printf("[ wine ] the stalled write took %.3f s, %.3f s of processor time\n", wall, cpu);
    ASSERT_GE(wall, 1.0) << "the write never waited for the line, so the stall was not tested";
    EXPECT_LT(cpu, 0.2 * wall) << "the process kept a core busy while the line was stalled";
    AwaitVerdict(stalled_write::kHeld);
}

TEST_F(Component, CloseThenOpenAndCloseFromAHandler) {
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    Send(reopen::kFirst.cue);
    EXPECT_EQ(TakeReply(reopen::kFirst), reopen::kFirst.reply);
    Comm->Close();
    const int before = RxEvents;

    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    // This time the handler closes the port on the first bytes, inside the hand-over.
    auto read = Comm->OnRxChar;
    Comm->OnRxChar = [&](TObject* Sender, DWORD Count) {
        read(Sender, Count);
        Comm->Close();
    };
    Send(reopen::kSecond.cue);
    ASSERT_TRUE(PumpUntil([&] { return !Comm->Enabled(); }, kPatience));
    EXPECT_GT(RxEvents, before);
    EXPECT_EQ(Received.substr(0, 1), reopen::kSecond.reply.substr(0, 1));
    // The ending worker closes the device once the hand-over has returned.
    EXPECT_TRUE(PumpUntil([] { return DeviceIsFree(); }, 5s));
    const int after = RxEvents;
    CheckSynchronize(200);
    EXPECT_EQ(RxEvents, after) << "a handler ran after Close";

    // And the port opens once more.
    Comm->OnRxChar = read;
    Received.clear();
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    Send(reopen::kThird.cue);
    EXPECT_EQ(TakeReply(reopen::kThird), reopen::kThird.reply);
}

// Under test the pty's lines are wired as a loopback plug: DTR drives DSR and DCD, RTS
// drives CTS.
TEST_F(Component, ModemLinesAndEscapeFunctions) {
    int ctsEvents = 0;
    Comm->SetMonitorEvents({TCommEventType::evCts, TCommEventType::evRxChar});
    Comm->OnCts = [&](TObject*) { ++ctsEvents; };
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());

    struct Case {
        bool dtr, rts;
    };
    for (const Case c : {Case{false, true}, Case{true, false}, Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "DTR " << c.dtr << ", RTS " << c.rts);
        Comm->SetDTRState(c.dtr);
        Comm->SetRTSState(c.rts);
        EXPECT_EQ(Comm->GetModemState(1), c.rts);  // CTS
        EXPECT_EQ(Comm->GetModemState(2), c.dtr);  // DSR
        EXPECT_FALSE(Comm->GetModemState(3));      // ring
        EXPECT_EQ(Comm->GetModemState(4), c.dtr);  // carrier
    }
    // A change of CTS raises OnCts through the worker. The worker may not be waiting yet (a
    // change before its wait is not an event), so RTS flips until one is seen.
    bool rts = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ctsEvents == 0 && std::chrono::steady_clock::now() < until) {
        rts = !rts;
        Comm->SetRTSState(rts);
        PumpUntil([&] { return ctsEvents > 0; }, 300ms);
    }
    EXPECT_GT(ctsEvents, 0);
    Comm->SetRTSState(true);

    EXPECT_NO_THROW(Comm->SetBREAKState(true));
    EXPECT_NO_THROW(Comm->SetBREAKState(false));
    EXPECT_NO_THROW(Comm->SetXONState(true));
    try {
        Comm->EscapeComm(99);
        ADD_FAILURE() << "an unknown escape code was accepted";
    } catch (const ECommError& e) {
        EXPECT_STREQ(e.what(), "EscapeCommFunction failure (Error: 87)");
    }
    Reach(modem::kDone);
}

// The board's device goes away under the open port while the worker waits (the peer closes
// the pty, as an unplugged adapter vanishes) and comes back under the same name two seconds
// later. On Windows the worker's wait ends with the device-gone error; Wine never ends it, so
// there the host hears of it from its next write (a typed key), with ERROR_NOT_READY. Either
// way: once, on this thread, after which the port closes, opens again by name, and works.
TEST_F(Component, UnplugAndReplug) {
    int lost = 0;
    Comm->OnDeviceLost = [&](TObject* Sender) {
        ++lost;
        EXPECT_EQ(Sender, Comm.get());
        EXPECT_TRUE(IsMainThread());
        Comm->Close();
    };
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    {
        Watchdog dog("noticing the unplug and closing the port", 20s);
        Send(unplug::kUnplug.cue);
        if (!PumpUntil([&] { return lost > 0; }, 1s)) {
            std::printf("[ wine ] the worker's wait did not report the unplug; a write does\n");
            const char key = 'x';
            EXPECT_EQ(Comm->Write(&key, 1), 0);
            EXPECT_EQ(lost, 0) << "reported from inside Write";
            EXPECT_TRUE(PumpUntil([&] { return lost > 0; }, 5s));
        }
        EXPECT_EQ(lost, 1);
        EXPECT_FALSE(Comm->Enabled());
    }
    // Opened again by name once the device is back, as the window does every half second.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!Comm->Enabled() && std::chrono::steady_clock::now() < until) {
        CheckSynchronize(500);
        Comm->Open();
    }
    ASSERT_TRUE(Comm->Enabled());
    Send(unplug::kBack.cue);
    EXPECT_EQ(TakeReply(unplug::kBack), unplug::kBack.reply);
    EXPECT_EQ(lost, 1);
}

// The board goes away in the middle of an image transfer: a long stream written a byte per
// Write, as the transfer writes, and the peer unplugs once it has heard the start. The Write
// that meets the gone device takes nothing and says so (0: the port is still open, so the
// transfer ends with its error), no byte after it is taken, and OnDeviceLost follows once,
// on this thread, after Write has returned. Wine fails the write with ERROR_NOT_READY from the
// hung-up pty; its worker's wait goes on pending (see UnplugAndReplug), so the report comes
// from the write alone, and closing must still release that wait.
TEST_F(Component, UnplugInTheMiddleOfATransfer) {
    using namespace unplug_mid_transfer;
    int lost = 0;
    bool writing = false;
    Comm->OnDeviceLost = [&](TObject*) {
        ++lost;
        EXPECT_FALSE(writing) << "reported from inside Write";
        EXPECT_TRUE(IsMainThread());
        Comm->Close();
    };
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    Watchdog dog("the transfer to an unplugged board and closing the port", 20s);
    const std::string stream = flashmon::wintest::Pattern(kStreamSize);
    std::size_t taken = 0;
    std::int32_t result = 1;
    while (taken < stream.size()) {
        writing = true;
        result = Comm->Write(&stream[taken], 1);
        writing = false;
        if (result != 1) break;
        ++taken;
    }
    ASSERT_LT(taken, stream.size()) << "the whole stream went to an unplugged board";
    EXPECT_GE(taken, kUnplug.cue.size()) << "the peer heard more than was written";
    EXPECT_EQ(result, 0) << "the failed Write after " << taken << " bytes";
    std::printf("[ transfer ] the write after %zu bytes met the unplugged board\n", taken);
    EXPECT_TRUE(Comm->Enabled()) << "closed from inside Write";
    EXPECT_TRUE(PumpUntil([&] { return lost > 0; }, 5s)) << "OnDeviceLost was not raised";
    CheckSynchronize(200);
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(Comm->Enabled());
    EXPECT_EQ(Comm->Write(&stream[taken], 1), -1) << "a write on the closed port";
}

}  // namespace
