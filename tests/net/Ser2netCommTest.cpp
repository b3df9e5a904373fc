// The port component on a network port served by a real ser2net, which exports a
// pseudo-terminal the test plays the board on: the line settings the component sets reach the
// line, bytes 0xFF cross intact both ways, requests ser2net leaves unanswered do not hold anything
// up, and an independent RFC 2217 client (pyserial) brings the line to the same settings.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Comm.h"
#include "Pty.h"
#include "PumpUntil.h"
#include "Ser2net.h"
#include "Thread.h"

namespace flashmon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::PumpUntil;

class Ser2netLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::Ser2netInstalled()) << "ser2net is missing: scripts/deps.sh installs it";
        Board.SetMasterNonBlocking();
        Master = Board.Master();
        SlavePath = Board.SlavePath();
        // ser2net opens the line as 9600 7E2: what the client sets must replace it.
        Server = std::make_unique<test::Ser2net>(SlavePath, "9600e72", "57600n81");
        Server->Start();
    }
    void TearDown() override {
        Comm.reset();
        Server.reset();
    }

    void OpenComponent(const std::string& Url) {
        Comm = std::make_unique<TComm>(nullptr);
        Comm->SetDeviceName(Url);
        Comm->SetBaudRate(TBaudRate::br57600);
        Comm->SetMonitorEvents({TCommEventType::evRxChar});
        Comm->OnRxChar = [this](TObject*, DWORD Count) {
            std::string bytes(Count, '\0');
            const std::int32_t got = Comm->Read(bytes.data(), Count);
            if (got > 0) Received.append(bytes.data(), static_cast<std::size_t>(got));
        };
        Comm->Open();
        ASSERT_TRUE(Comm->Enabled());
    }

    std::string AtBoard(std::size_t Want) {
        std::string got;
        const auto until = Clock::now() + 10s;
        while (got.size() < Want && Clock::now() < until) {
            pollfd p {Master, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            char buf[65536];
            const ssize_t r = ::read(Master, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }

    test::Pty Board{test::Pty::SlaveSide::Open};  // the slave held, as a board's line
    int Master = -1;
    std::string SlavePath;
    std::unique_ptr<test::Ser2net> Server;
    std::unique_ptr<TComm> Comm;
    std::string Received;
};

TEST_F(Ser2netLine, TheComponentSetsTheLineAndBytes0xFFCrossIntactThroughRfc2217) {
    OpenComponent(Server->RfcUrl());
    EXPECT_TRUE(PumpUntil([&] { return test::LineFormat(SlavePath) == "57600 8N1"; }, 10s))
        << test::LineFormat(SlavePath);
    // ser2net cannot drive the lines of a pseudo-terminal and leaves these requests unanswered.
    const auto start = Clock::now();
    Comm->SetDTRState(false);
    Comm->SetRTSState(false);
    Comm->SetDTRState(true);
    Comm->SetBREAKState(true);
    Comm->SetBREAKState(false);
    EXPECT_LT(Clock::now() - start, 1s);

    std::string image(65536, '\xFF');
    for (std::size_t i = 0; i < image.size(); i += 97) image[i] = static_cast<char>(i / 97);
    std::size_t sent = 0;
    while (sent < image.size()) {
        const std::int32_t n = Comm->Write(image.data() + sent, static_cast<DWORD>(std::min<std::size_t>(4096, image.size() - sent)));
        ASSERT_GT(n, 0);
        sent += static_cast<std::size_t>(n);
    }
    const std::string atBoard = AtBoard(image.size());
    ASSERT_EQ(atBoard.size(), image.size());
    EXPECT_TRUE(atBoard == image) << "the line got other bytes than were written";

    const std::string fromBoard(4096, '\xFF');
    ASSERT_EQ(::write(Master, fromBoard.data(), fromBoard.size()), static_cast<ssize_t>(fromBoard.size()));
    ASSERT_TRUE(PumpUntil([&] { return Received.size() >= fromBoard.size(); }, 10s)) << Received.size();
    EXPECT_TRUE(Received == fromBoard);
}

TEST_F(Ser2netLine, RawTcpCarriesBytes0xFFAsTheyAre) {
    OpenComponent(Server->RawUrl());
    const std::string image(8192, '\xFF');
    ASSERT_EQ(Comm->Write(image.data(), static_cast<DWORD>(image.size())), static_cast<std::int32_t>(image.size()));
    EXPECT_TRUE(AtBoard(image.size()) == image);
    EXPECT_EQ(test::LineFormat(SlavePath), "57600 8N1");  // as the server's configuration says
}

// pyserial's own RFC 2217 client against the same server: its open succeeds only once the server
// has confirmed each setting, and the line ends up as the component leaves it. (Its check of
// the answers to DTR/RTS requests is off: ser2net gives none on a pseudo-terminal.)
TEST_F(Ser2netLine, PyserialsClientBringsTheLineToTheSameSettings) {
    const std::string script =
        "import serial, sys\n"
        "s = serial.serial_for_url(sys.argv[1] + '?ign_set_control', baudrate=57600, bytesize=8, parity='N',"
        " stopbits=1, timeout=1)\n"
        "print(' '.join('%s=%s' % (k, o.is_ready()) for k, o in sorted(s._rfc2217_port_settings.items())),"
        " flush=True)\n"
        "sys.stdin.read()\n"
        "s.close()\n";
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        const std::string url = Server->RfcUrl();
        ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string answer;
    char c;
    pollfd p {fromChild[0], POLLIN, 0};
    while (::poll(&p, 1, 20000) == 1 && ::read(fromChild[0], &c, 1) == 1 && c != '\n') answer += c;
    EXPECT_EQ(answer, "baudrate=True datasize=True parity=True stopsize=True");
    EXPECT_EQ(test::LineFormat(SlavePath), "57600 8N1");
    ::close(toChild[1]);  // lets it close and end
    ::close(fromChild[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "pyserial failed (python3-serial installed?)";
}

}  // namespace
}  // namespace flashmon
