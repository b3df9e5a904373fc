// boardsim as a process: its options, the pseudo-terminal it makes and maps, its exit, and
// its pacing at a real line rate. The board's dialogue itself is tested in-process
// (board_test.cpp); here a scripted peer opens the mapped line and answers what it waits for.
#include "BoardsimProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boardsim::test;

namespace {

constexpr auto kPatience = 20s;  // generous: the machine is shared and may be slow

class Boardsim : public BoardsimProcess {
public:
    // Runs boardsim and opens its line as the console would find it, through the map.
    explicit Boardsim(std::vector<std::string> args) {
        start(std::move(args), kPatience);
        if (testing::Test::HasFatalFailure()) return;
        openLine();
        // What the board said before anyone had the line open is lost, as on a real line: reset
        // it, as a user does once connected, so that each test sees it from the start.
        ::kill(pid(), SIGUSR1);
    }
    // Closes the line and opens it again after a while, as a console that quits and starts
    // again does.
    void reopen(std::chrono::milliseconds closedFor) {
        ::close(fd_);
        pending_.clear();
        std::this_thread::sleep_for(closedFor);
        openLine();
    }
    ~Boardsim() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Writes the bytes, or as many as go before the deadline or the line fails; returns how many.
    std::size_t send(const Bytes& bytes, Clock::time_point deadline, int* error = nullptr) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN) {
                if (error) *error = errno;
                break;
            }
            pollfd pf{fd_, POLLOUT, 0};
            if (::poll(&pf, 1, remainingMs(deadline)) <= 0) break;
        }
        return done;
    }
    void send(const std::string& s) { send(Bytes(s.begin(), s.end()), Clock::now() + kPatience); }

    // The next line the console would show: ended by CR, line feeds dropped.
    std::optional<std::string> line(Clock::time_point deadline) {
        for (;;) {
            const auto cr = pending_.find('\r');
            if (cr != std::string::npos) {
                std::string l = pending_.substr(0, cr);
                pending_.erase(0, cr + 1);
                return l;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }
    std::optional<std::string> lineWith(const char* word, Clock::time_point deadline) {
        while (auto l = line(deadline))
            if (has(*l, word)) return l;
        return std::nullopt;
    }

    int fd() const { return fd_; }

private:
    // Opens the line through the map, raw, as a console does.
    void openLine() {
        fd_ = ::open(link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        termios t{};
        EXPECT_EQ(::tcgetattr(fd_, &t), 0);
        ::cfmakeraw(&t);
        EXPECT_EQ(::tcsetattr(fd_, TCSANOW, &t), 0);
    }
    bool fill(Clock::time_point deadline) {
        pollfd pf{fd_, POLLIN, 0};
        if (::poll(&pf, 1, remainingMs(deadline)) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != '\n') pending_ += buf[i];
        return true;
    }

    std::string pending_;
    int fd_ = -1;
};

// The answers the console gives, as bytes on the line.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Step {
    const char* word;    // wait for a line holding it
    std::string answer;  // then send this
};

TEST(Line, CarriesAWholeImageToTheOutputFile) {
    Boardsim b({"--erase-ms", "0"});
    const auto deadline = Clock::now() + 3 * kPatience;
    const Bytes image = compactImage(srecLines("large"));
    for (auto [word, answer] : {std::pair{"vmfltot", " "}, {"started", "E"}, {"OKAY", "L"}, {"Now", ""}}) {
        ASSERT_TRUE(b.lineWith(word, deadline)) << word;
        b.send(answer);
    }
    ASSERT_EQ(b.send(image, deadline), image.size());
    const auto done = b.lineWith("Program", deadline);
    ASSERT_TRUE(done);
    EXPECT_TRUE(has(*done, "complete")) << *done;
    EXPECT_TRUE(readFile(b.output()) == readFile(samplePath("large.bin"))) << "the programmed flash differs";
}

struct OptionCase {
    const char* what;
    std::vector<std::string> args;
    std::vector<Step> steps;
    std::vector<const char*> expect;  // lines holding these follow, in this order
};

// Each option that shapes the board reaches it: the line it makes the board say.
TEST(Process, PassesItsOptionsToTheBoard) {
    const auto small = srecLines("small");
    Bytes cut = compactImage({small.begin(), small.begin() + 10});
    cut.resize(cut.size() - 5);
    const std::vector<Step> toTheImage{{"vmfltot", " "}, {"started", "E"}, {"OKAY", "L"}};
    auto withImage = [&](const Bytes& image) {
        auto steps = toTheImage;
        steps.push_back({"Now", text(image)});
        return steps;
    };
    const OptionCase cases[] = {
        {"--erase-failures", {"--erase-ms", "0", "--erase-failures", "1"}, {{"vmfltot", " "}, {"started", "E"}},
         {"Erase failed", "started"}},
        {"--address-error", {"--erase-ms", "0", "--address-error", "5"}, withImage(compactImage(small)),
         {"address 0x00000040: address refused"}},
        {"--flash-base and --flash-size", {"--flash-base", "0x1000", "--flash-size", "65536"}, {},
         {"flash: 64 KiB at 0x00001000"}},
        {"--rx-timeout-ms", {"--erase-ms", "0", "--rx-timeout-ms", "300"}, withImage(cut), {"no data for 300 ms"}},
        {"--autoboot and --countdown-ms", {"--autoboot", "2", "--countdown-ms", "50"}, {},
         {"within 2 s", "within 1 s", "Booting"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Boardsim b(c.args);
        const auto deadline = Clock::now() + kPatience;
        for (const auto& step : c.steps) {
            ASSERT_TRUE(b.lineWith(step.word, deadline)) << step.word;
            const Bytes answer(step.answer.begin(), step.answer.end());
            ASSERT_EQ(b.send(answer, deadline), answer.size());
        }
        for (const char* word : c.expect) EXPECT_TRUE(b.lineWith(word, deadline)) << word;
    }
}

// Bad options: a message on standard error, exit status 2, no line made.
TEST(Process, RefusesBadOptionsSayingWhy) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--erase-failures", "many"}, "bad value for --erase-failures: many"},
        {{"--rx-timeout-ms", "-1"}, "bad value for --rx-timeout-ms: -1"},
        {{"--com", "257"}, "bad value for --com: 257"},
        {{"--flash-size", "0"}, "usage: boardsim"},
        {{"--flash-base", "0xFFFFF000", "--flash-size", "8192"}, "usage: boardsim"},
        {{"stray"}, "usage: boardsim"},
        {{"--no-such-option"}, "usage: boardsim"},
    };
    for (const auto& [args, message] : cases) {
        std::string cmd = BOARDSIM_PATH;
        for (const auto& a : args) cmd += " '" + a + "'";
        SCOPED_TRACE(cmd);
        std::FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        const int st = ::pclose(p);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st;
        EXPECT_TRUE(has(out, message)) << out;
        EXPECT_FALSE(has(out, "/dev/pts/")) << "a line was made: " << out;
    }
}

TEST(Line, VanishesMidImageAndTheBoardExits) {
    Boardsim b({"--erase-ms", "0", "--vanish-after", "1000"});
    const auto deadline = Clock::now() + kPatience;
    ASSERT_TRUE(b.lineWith("vmfltot", deadline));
    b.send(" ");
    ASSERT_TRUE(b.lineWith("started", deadline));
    b.send("E");
    ASSERT_TRUE(b.lineWith("OKAY", deadline));
    b.send("L");
    ASSERT_TRUE(b.lineWith("Now", deadline));
    const Bytes image = compactImage(srecLines("large"));
    int error = 0;
    const std::size_t sent = b.send(image, deadline, &error);
    EXPECT_LT(sent, image.size());
    EXPECT_EQ(error, EIO) << std::strerror(error);
    EXPECT_EQ(b.exitStatus(Clock::now() + kPatience), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(b.link())));
    pollfd pf{b.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 0), 1);
    EXPECT_TRUE(pf.revents & POLLHUP);
}

TEST(Line, StallsMidImageAndStaysUp) {
    Boardsim b({"--erase-ms", "0", "--stall-after", "1000", "--rx-timeout-ms", "100"});
    const auto deadline = Clock::now() + kPatience;
    for (auto [word, answer] : {std::pair{"vmfltot", " "}, {"started", "E"}, {"OKAY", "L"}, {"Now", ""}}) {
        ASSERT_TRUE(b.lineWith(word, deadline)) << word;
        b.send(answer);
    }
    const Bytes image = compactImage(srecLines("large"));
    int error = 0;
    const std::size_t sent = b.send(image, Clock::now() + 2s, &error);
    EXPECT_EQ(error, 0);
    EXPECT_GE(sent, 1000u);
    EXPECT_LT(sent, image.size());
    EXPECT_EQ(b.exitStatus(Clock::now()), std::nullopt);  // still running
    // and frozen: not even its time-out for an image that stopped coming speaks up.
    EXPECT_EQ(b.line(Clock::now() + 600ms), std::nullopt);
}

TEST(Line, PacedAt57600EightNOneTakesTheLineTime) {
    Boardsim b({"--erase-ms", "0", "--baud", "57600"});
    const auto deadline = Clock::now() + 3 * kPatience;
    for (auto [word, answer] : {std::pair{"vmfltot", " "}, {"started", "E"}, {"OKAY", "L"}, {"Now", ""}}) {
        ASSERT_TRUE(b.lineWith(word, deadline)) << word;
        b.send(answer);
    }
    const Bytes image = compactImage(srecLines("sample"));
    const auto t0 = Clock::now();
    ASSERT_EQ(b.send(image, deadline), image.size());
    const auto done = b.lineWith("Program", deadline);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(done);
    const double lineTime = static_cast<double>(image.size()) / 5760.0;  // 10 bits a byte
    EXPECT_GE(took, lineTime * 0.97);
    EXPECT_LE(took, lineTime * 1.5 + 1.0);
    EXPECT_TRUE(readFile(b.output()) == readFile(samplePath("sample.bin")));
}

// What the board says while no console has the line open is lost, not kept for the next one:
// an answer to an earlier run's request must not reach the next run as if it were new.
TEST(Line, WhatTheBoardSaysWhileNobodyListensIsLost) {
    Boardsim b({"--erase-ms", "300", "--countdown-ms", "60000"});
    const auto deadline = Clock::now() + kPatience;
    for (auto [word, answer] : {std::pair{"vmfltot", " "}, {"started", "E"}, {"Erasing", ""}}) {
        ASSERT_TRUE(b.lineWith(word, deadline)) << word;
        b.send(answer);
    }
    b.reopen(600ms);  // closed while the erase ends
    ASSERT_FALSE(b.line(Clock::now() + 500ms)) << "the erase's answer came to the next opener";
    // The board goes on: it answers what the new console asks.
    b.send("L");
    EXPECT_TRUE(b.lineWith("Now", deadline));
}

// The typed resets are the board's own (in-process); the signal is the process's.
TEST(Shell, ResetsOnSigusr1) {
    Boardsim b({"--erase-ms", "0"});
    const auto deadline = Clock::now() + kPatience;
    ASSERT_TRUE(b.lineWith("boardsim 1.0", deadline));
    for (auto [word, answer] : {std::pair{"vmfltot", " "}, {"started", "E"}, {"OKAY", ""}}) {
        ASSERT_TRUE(b.lineWith(word, deadline)) << word;
        b.send(answer);
    }
    ::kill(b.pid(), SIGUSR1);
    ASSERT_TRUE(b.lineWith("boardsim 1.0", deadline));
    EXPECT_TRUE(b.lineWith("vmfltot", deadline));
}

TEST(Process, EndsOnSigtermRemovingItsMapEntryAndRefusesToReplaceAFile) {
    {
        Boardsim b({});
        ::kill(b.pid(), SIGTERM);
        EXPECT_EQ(b.exitStatus(Clock::now() + kPatience), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(b.link())));
    }
    char tmpl[] = "/tmp/boardsim-test-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/com1") << "not a link";
    const std::string cmd = std::string(BOARDSIM_PATH) + " --map " + dir + " 2>/dev/null >/dev/null";
    const int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    std::ifstream in(dir + "/com1");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not a link");
    fs::remove_all(dir);
}

}  // namespace
