// The component on real pseudo-terminals through the platform's device services: the test
// plays the board on the master side, the component opens the slave.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Comm.h"
#include "Pty.h"
#include "PumpUntil.h"
#include "Thread.h"
#include "device/posix/KernelRate.h"

namespace flashmon {
namespace {

using namespace std::chrono_literals;

int EntriesIn(const char* folder) {
    int n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

using test::Pty;
using test::PumpUntil;

class PtyComm : public ::testing::Test {
protected:
    void SetUp() override {
        Board.SetMasterNonBlocking();
        Master = Board.Master();
        SlavePath = Board.SlavePath();
        Comm = std::make_unique<TComm>(nullptr);
        Comm->SetDeviceName(SlavePath);
        Comm->SetBaudRate(TBaudRate::br57600);
        Comm->SetMonitorEvents({TCommEventType::evRxChar});
        // Like the console: read what each event announces.
        Comm->OnRxChar = [this](TObject* Sender, DWORD Count) {
            EXPECT_EQ(Sender, Comm.get());
            EXPECT_TRUE(IsMainThread());
            std::string bytes(Count, '\0');
            std::int32_t got = Comm->Read(bytes.data(), Count);
            EXPECT_EQ(got, static_cast<std::int32_t>(Count));
            if (got > 0) Received.append(bytes.data(), static_cast<std::size_t>(got));
        };
    }
    void TearDown() override {
        Comm.reset();
    }

    void FromBoard(const std::string& Bytes) {
        ASSERT_EQ(::write(Master, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
    }
    std::string AtBoard(std::size_t Want) {
        std::string got;
        auto until = std::chrono::steady_clock::now() + 2s;
        while (got.size() < Want && std::chrono::steady_clock::now() < until) {
            char buf[256];
            ssize_t r = ::read(Master, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<std::size_t>(r));
            else {
                pollfd p{Master, POLLIN, 0};
                ::poll(&p, 1, 20);
            }
        }
        return got;
    }

    Pty Board{Pty::SlaveSide::Closed};  // the component opens the slave
    int Master = -1;
    std::string SlavePath;
    std::unique_ptr<TComm> Comm;
    std::string Received;
};

TEST_F(PtyComm, BytesFromTheBoardRaiseOnRxCharAndWritesReachIt) {
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    FromBoard("OKAY\r");
    ASSERT_TRUE(PumpUntil([&] { return Received.size() >= 5; }));
    EXPECT_EQ(Received, "OKAY\r");

    EXPECT_EQ(Comm->Write("L", 1), 1);
    EXPECT_EQ(AtBoard(1), "L");

    // Bytes that arrive during a long handler raise a later OnRxChar.
    Received.clear();
    auto inner = Comm->OnRxChar;
    bool first = true;
    Comm->OnRxChar = [&](TObject* Sender, DWORD Count) {
        if (first) {
            first = false;
            FromBoard("two");
            std::this_thread::sleep_for(50ms);
        }
        inner(Sender, Count);
    };
    FromBoard("one");
    ASSERT_TRUE(PumpUntil([&] { return Received.size() >= 6; }));
    EXPECT_EQ(Received, "onetwo");
}

TEST_F(PtyComm, AnyRateReachesTheDeviceAtOpenAndWhileOpen) {
    // The rate as the pty's driver holds it, read on the board's side.
    auto driverRate = [&] {
        unsigned rate = 0;
        EXPECT_TRUE(device::posix::ReadKernelRate(Master, rate));
        return rate;
    };
    Comm->SetLineRate(250000);
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    EXPECT_EQ(driverRate(), 250000u);
    for (const std::uint32_t rate : {921600u, 460800u, 230400u, 31250u, 1500000u, 57600u}) {
        SCOPED_TRACE(rate);
        Comm->SetLineRate(rate);
        EXPECT_EQ(driverRate(), rate);
        EXPECT_EQ(Comm->LineRate(), rate);
    }
    // The line works at a custom rate.
    Comm->SetLineRate(250000);
    EXPECT_EQ(Comm->Write("U", 1), 1);
    EXPECT_EQ(AtBoard(1), "U");
    FromBoard("K\r");
    ASSERT_TRUE(PumpUntil([&] { return Received.size() >= 2; }));
    EXPECT_EQ(Received, "K\r");
}

TEST_F(PtyComm, CloseThenOpenWorks) {
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    Comm->Close();
    EXPECT_FALSE(Comm->Enabled());
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    FromBoard("again");
    ASSERT_TRUE(PumpUntil([&] { return Received.size() >= 5; }));
    EXPECT_EQ(Received, "again");
}

TEST_F(PtyComm, DestroyingAnOpenComponentReleasesTheDevice) {
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    Comm.reset();
    // The device is exclusive: a new component can have it only if the old one let go.
    TComm other(nullptr);
    other.SetDeviceName(SlavePath);
    other.Open();
    EXPECT_TRUE(other.Enabled());
}

// The device is exclusive, so opening again works only if Close has let it go, also when
// Close ran inside the port's own hand-over.
TEST_F(PtyComm, HandlerThatClosesThePortCanOpenItAgain) {
    for (bool inHandler : {false, true}) {
        SCOPED_TRACE(inHandler ? "opened again by the handler" : "opened again after it");
        bool reopened = false;
        Comm->OnRxChar = [&](TObject*, DWORD) {
            Comm->Close();
            if (inHandler) {
                Comm->Open();
                reopened = Comm->Enabled();
            }
        };
        Comm->Open();
        ASSERT_TRUE(Comm->Enabled());
        FromBoard("x");
        if (inHandler) {
            ASSERT_TRUE(PumpUntil([&] { return reopened; }));
        } else {
            ASSERT_TRUE(PumpUntil([&] { return !Comm->Enabled(); }));
            Comm->Open();
            ASSERT_TRUE(Comm->Enabled());
        }
        EXPECT_EQ(Comm->Write("y", 1), 1);
        EXPECT_EQ(AtBoard(1), "y");
        // The new opening reports what the board sends.
        Comm->OnRxChar = [&](TObject*, DWORD Count) {
            std::string bytes(Count, '\0');
            std::int32_t got = Comm->Read(bytes.data(), Count);
            if (got > 0) Received.append(bytes.data(), static_cast<std::size_t>(got));
        };
        FromBoard("z");
        ASSERT_TRUE(PumpUntil([&] { return Received == "z"; }));
        Received.clear();
        Comm->Close();
    }
}

TEST_F(PtyComm, ManyCyclesLeaveNoThreadOrDescriptorBehind) {
    Comm->SetMonitorEvents({TCommEventType::evRxChar, TCommEventType::evTxEmpty,
                            TCommEventType::evError});
    // One cycle first, so whatever the services set up once is counted in the baseline.
    Comm->Open();
    Comm->Close();
    int threads = EntriesIn("/proc/self/task");
    int fds = EntriesIn("/proc/self/fd");
    for (int i = 0; i < 200; ++i) {
        Comm->Open();
        ASSERT_TRUE(Comm->Enabled()) << "cycle " << i;
        if (i % 50 == 0) {
            FromBoard("z");
            ASSERT_TRUE(PumpUntil([&] { return !Received.empty(); }));
            Received.clear();
        }
        Comm->Close();
    }
    // A worker frees itself just after it has let Close go on.
    test::SleepUntil([&] { return EntriesIn("/proc/self/task") <= threads; }, 2s, 5ms);
    EXPECT_LE(EntriesIn("/proc/self/task"), threads);
    EXPECT_LE(EntriesIn("/proc/self/fd"), fds);
}

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(PtyComm, VanishedDeviceDoesNotSpin) {
    Comm->SetMonitorEvents({TCommEventType::evRxChar, TCommEventType::evError});
    Comm->Open();
    ASSERT_TRUE(Comm->Enabled());
    Board.CloseMaster();  // the board goes away
    Master = -1;
    double cpu = CpuSeconds();
    auto start = std::chrono::steady_clock::now();
    PumpUntil([] { return false; }, 500ms);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(CpuSeconds() - cpu, wall * 0.5);
    Comm->Close();
    EXPECT_FALSE(Comm->Enabled());
}

}  // namespace
}  // namespace flashmon
