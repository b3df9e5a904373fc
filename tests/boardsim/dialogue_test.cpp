// boardsim as a process, on the pseudo-terminal it makes and maps, against a scripted peer
// that opens the mapped line and answers each line by the console's keyword rules.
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
#include <set>
#include <sstream>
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

std::vector<std::string> srecLines(const std::string& name) {
    std::ifstream in(samplePath(name + ".srec"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
        if (!l.empty()) lines.push_back(l);
    }
    return lines;
}

// One record in the form the console sends: the two characters, a byte per pair, CR.
Bytes compactLine(const std::string& line) {
    Bytes out(line.begin(), line.begin() + 2);
    for (std::size_t p = 2; p + 1 < line.size(); p += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(p, 2), nullptr, 16)));
    out.push_back(0x0D);
    return out;
}

Bytes compactImage(const std::vector<std::string>& lines) {
    Bytes out;
    for (const auto& l : lines) {
        const Bytes c = compactLine(l);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

bool has(const std::string& line, const char* word) { return line.find(word) != std::string::npos; }

// Which of the console's reactions a line sets off.
std::set<std::string> consoleKeywords(const std::string& l) {
    std::set<std::string> k;
    if (has(l, "vmfltot")) k.insert("vmfltot");
    if (has(l, "started")) k.insert("started");
    if (has(l, "OKAY")) k.insert("OKAY");
    if (has(l, "error") && has(l, "address")) k.insert("error address");
    if (has(l, "Now")) k.insert("Now");
    if (has(l, "Flash") && has(l, "rom")) k.insert("Flash rom");
    if (has(l, "Program") && has(l, "complete")) k.insert("Program complete");
    return k;
}

class Boardsim : public BoardsimProcess {
public:
    // Runs boardsim and opens its line as the console would find it, through the map.
    explicit Boardsim(std::vector<std::string> args) {
        start(std::move(args), kPatience);
        if (testing::Test::HasFatalFailure()) return;
        fd_ = ::open(link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        termios t{};
        EXPECT_EQ(::tcgetattr(fd_, &t), 0);
        ::cfmakeraw(&t);
        EXPECT_EQ(::tcsetattr(fd_, TCSANOW, &t), 0);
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

    // Bytes as they arrive (line feeds dropped, as the console drops them), until `want`
    // bytes or the deadline.
    std::string receive(std::size_t want, Clock::time_point deadline) {
        while (pending_.size() < want && fill(deadline)) {}
        std::string got = pending_.substr(0, std::min(want, pending_.size()));
        pending_.erase(0, got.size());
        return got;
    }

    // The next line the console would show: ended by CR, line feeds dropped.
    std::optional<std::string> line(Clock::time_point deadline) {
        for (;;) {
            const auto cr = pending_.find('\r');
            if (cr != std::string::npos) {
                std::string l = pending_.substr(0, cr);
                pending_.erase(0, cr + 1);
                lines_.push_back(l);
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
    const std::vector<std::string>& lines() const { return lines_; }

private:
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
    std::vector<std::string> lines_;
    int fd_ = -1;
};

struct Session {
    std::vector<std::string> actions;
    std::vector<std::string> errorLines;
};

// Plays the console after Start: every line is answered by the console's rules, the n-th
// request for the image sends images[n]. Ends at "Program" with "complete", when a request
// finds no image left, or when the line stays silent.
Session playConsole(Boardsim& b, const std::vector<Bytes>& images) {
    Session s;
    int eraseCount = 0, okayCount = 0;
    std::size_t transfers = 0;
    const auto deadline = Clock::now() + 3 * kPatience;
    auto transfer = [&]() {
        if (transfers == images.size()) return false;
        s.actions.push_back("image");
        EXPECT_EQ(b.send(images[transfers], deadline), images[transfers].size());
        ++transfers;
        return true;
    };
    while (auto line = b.line(deadline)) {
        const auto k = consoleKeywords(*line);
        if (k.count("vmfltot")) {
            b.send(" ");
            s.actions.push_back("space");
        }
        if (k.count("started")) {
            b.send("E");
            s.actions.push_back("E");
            if (++eraseCount == 4) {
                s.actions.push_back("Can not erase!");
                continue;
            }
        }
        if (k.count("OKAY") && ++okayCount == 1) {
            b.send("L");
            s.actions.push_back("L");
        }
        if (k.count("error address")) {
            s.errorLines.push_back(*line);
            b.send("E");
            s.actions.push_back("E");
        }
        if (k.count("Now") && !transfer()) break;
        if (k.count("Flash rom") && !transfer()) break;
        if (k.count("Program complete")) {
            s.actions.push_back("complete");
            break;
        }
    }
    return s;
}

using Actions = std::vector<std::string>;
const Actions kWholeDownload{"space", "E", "L", "image", "complete"};

struct ImageCase {
    const char* name;
    const char* recordType;  // the data records' type in it
};

class WholeDownload : public testing::TestWithParam<ImageCase> {};

TEST_P(WholeDownload, ProgramsTheImageByteForByte) {
    const auto lines = srecLines(GetParam().name);
    ASSERT_GT(lines.size(), 2u);
    ASSERT_EQ(lines[1].substr(0, 2), GetParam().recordType);
    Boardsim b({"--erase-ms", "0"});
    const Session s = playConsole(b, {compactImage(lines)});
    EXPECT_EQ(s.actions, kWholeDownload);
    EXPECT_EQ(s.errorLines, std::vector<std::string>{});
    const Bytes image = readFile(samplePath(std::string(GetParam().name) + ".bin"));
    ASSERT_FALSE(image.empty());
    EXPECT_TRUE(readFile(b.output()) == image) << "the programmed flash differs from the image";
}

INSTANTIATE_TEST_SUITE_P(AddressWidths, WholeDownload,
                         testing::Values(ImageCase{"small", "S1"}, ImageCase{"large", "S2"},
                                         ImageCase{"sample", "S3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Dialogue, FailedErasesAskAgainUntilTheConsoleGivesUp) {
    Boardsim b({"--erase-ms", "0", "--erase-failures", "3"});
    const Session s = playConsole(b, {compactImage(srecLines("small"))});
    EXPECT_EQ(s.actions, (Actions{"space", "E", "E", "E", "E", "Can not erase!", "L", "image", "complete"}));
    EXPECT_TRUE(readFile(b.output()) == readFile(samplePath("small.bin")));
}

struct FaultCase {
    const char* what;
    std::vector<std::string> args;
    void (*spoil)(std::vector<std::string>& lines);  // the first transfer's records
    const char* error;                               // in the board's error line
    bool recovers;                                   // a clean image after the re-erase completes
};

TEST(Dialogue, RefusedRecordsAreReportedWithTheirAddressAndRetriedAfterErase) {
    const FaultCase cases[] = {
        {"a checksum", {}, [](auto& l) { l[4][20] = l[4][20] == '0' ? '1' : '0'; },
         "address 0x00000030: checksum", true},
        {"a missing carriage return", {}, [](auto& l) { l[3] += "00"; }, "address 0x00000020: record ends", true},
        {"the board's own refusal", {"--address-error", "5"}, [](auto&) {}, "address 0x00000040: address refused",
         true},
        {"a record twice", {}, [](auto& l) { l.insert(l.begin() + 3, l[2]); }, "address 0x00000010: bytes already",
         true},
        {"a record outside the flash", {"--flash-size", "512"}, [](auto&) {},
         "address 0x00000200: 16 bytes outside the flash", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto args = c.args;
        args.insert(args.end(), {"--erase-ms", "0", "--rx-timeout-ms", "0", "--flash-base", "0"});
        Boardsim b(args);
        const auto good = srecLines("small");
        auto bad = good;
        c.spoil(bad);
        const Session s = playConsole(b, {compactImage(bad), compactImage(good)});
        ASSERT_FALSE(s.errorLines.empty());
        EXPECT_TRUE(has(s.errorLines[0], c.error)) << s.errorLines[0];
        if (c.recovers) {
            EXPECT_EQ(s.actions, (Actions{"space", "E", "L", "image", "E", "image", "complete"}));
            EXPECT_TRUE(readFile(b.output()) == readFile(samplePath("small.bin")));
        } else {
            EXPECT_EQ(s.actions, (Actions{"space", "E", "L", "image", "E", "image", "E"}));
            EXPECT_FALSE(fs::exists(b.output()));
        }
    }
}

TEST(Dialogue, AnImageThatStopsHalfwayTimesOutAsAnError) {
    Boardsim b({"--erase-ms", "0", "--rx-timeout-ms", "300"});
    const auto good = srecLines("small");
    const auto half = std::vector<std::string>(good.begin(), good.begin() + 10);
    Bytes cut = compactImage(half);
    cut.resize(cut.size() - 5);  // stops inside a record
    const Session s = playConsole(b, {cut, compactImage(good)});
    ASSERT_EQ(s.errorLines.size(), 1u);
    EXPECT_TRUE(has(s.errorLines[0], "no data for 300 ms")) << s.errorLines[0];
    EXPECT_EQ(s.actions, (Actions{"space", "E", "L", "image", "E", "image", "complete"}));
    EXPECT_TRUE(readFile(b.output()) == readFile(samplePath("small.bin")));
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

TEST(Shell, EchoesTypedKeysAndAnswersItsCommands) {
    Boardsim b({"--erase-ms", "0"});
    const auto deadline = Clock::now() + kPatience;
    ASSERT_TRUE(b.lineWith("vmfltot", deadline));
    // Typed during the countdown: echoed, a line at a time as the console shows it.
    b.send("versiom\x7f" "n\r");
    EXPECT_EQ(b.receive(11, deadline), "versiom\b \bn");
    EXPECT_EQ(b.line(deadline), "");
    EXPECT_EQ(b.line(deadline), "boardsim 1.0");
    b.send("help\r");
    EXPECT_EQ(b.lineWith("help", deadline), "help");
    EXPECT_TRUE(b.lineWith("reset", deadline));
    // After a download the application's shell prompts.
    playConsole(b, {compactImage(srecLines("small"))});
    ASSERT_TRUE(b.lineWith("Booting", deadline));
    EXPECT_EQ(b.receive(7, deadline), "board> ");
    b.send("foo\r");
    EXPECT_EQ(b.line(deadline), "foo");
    EXPECT_EQ(b.line(deadline), "unknown command: foo");
    for (const auto& l : b.lines()) {
        const auto k = consoleKeywords(l);
        if (!has(l, "vmfltot") && !has(l, "Download mode") && !has(l, "Erase OKAY") && !has(l, "Now send") &&
            !has(l, "Program complete")) {
            EXPECT_TRUE(k.empty()) << "a line that would set off the console: " << l;
        }
    }
}

struct ResetCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> steps;  // wait for a word, then send
    const char* reset;                                        // typed, or nullptr for SIGUSR1
    const char* autoboot;
};

TEST(Shell, ResetsOnCtrlRTheResetCommandAndSigusr1) {
    const ResetCase cases[] = {
        {"Ctrl+R in the countdown", {{"vmfltot", ""}}, "\x12", "0"},
        {"Ctrl+R while the loader waits for E", {{"vmfltot", " "}, {"started", ""}}, "\x12", "0"},
        {"Ctrl+R while the loader waits for L", {{"vmfltot", " "}, {"started", "E"}, {"OKAY", ""}}, "\x12", "0"},
        {"SIGUSR1 while the loader waits for L", {{"vmfltot", " "}, {"started", "E"}, {"OKAY", ""}}, nullptr, "0"},
        {"the reset command in the shell", {{"Booting", ""}}, "reset\r", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Boardsim b({"--erase-ms", "0", "--autoboot", c.autoboot, "--countdown-ms", "100"});
        const auto deadline = Clock::now() + kPatience;
        ASSERT_TRUE(b.lineWith("boardsim 1.0", deadline));
        for (auto [word, answer] : c.steps) {
            ASSERT_TRUE(b.lineWith(word, deadline)) << word;
            b.send(answer);
        }
        if (c.reset)
            b.send(c.reset);
        else
            ::kill(b.pid(), SIGUSR1);
        ASSERT_TRUE(b.lineWith("boardsim 1.0", deadline));
        EXPECT_TRUE(b.lineWith("vmfltot", deadline));
    }
}

TEST(Shell, AutobootCountsDownToTheShell) {
    Boardsim b({"--autoboot", "3", "--countdown-ms", "50"});
    const auto deadline = Clock::now() + kPatience;
    EXPECT_TRUE(has(*b.lineWith("vmfltot", deadline), "within 3 s"));
    EXPECT_TRUE(has(*b.lineWith("vmfltot", deadline), "within 2 s"));
    EXPECT_TRUE(has(*b.lineWith("vmfltot", deadline), "within 1 s"));
    EXPECT_EQ(b.line(deadline), "Booting the application ...");
    EXPECT_EQ(b.receive(7, deadline), "board> ");
    b.send(" \r");  // a space in the shell is only typing
    EXPECT_EQ(b.line(deadline), " ");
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
