// The board's logic in-process: no line and no process, the clock moved by the test. The
// console's end of the line is played by its keyword rules; the board is driven the way
// boardsim's loop drives it (tick, take what it said, read no more than it reads now).
#include "Board.h"
#include "Samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boardsim;
using namespace boardsim::test;

namespace {

using TimePoint = Board::TimePoint;

// Simulated time a line may take to come; the board's own times are far shorter.
constexpr auto kPatience = std::chrono::duration_cast<Board::Clock::duration>(60s);
constexpr std::size_t kChunk = 4096;  // what boardsim reads from its line at a time

// The board with the console's end of its line, on a clock that only the test moves. The
// programmed flash is written to a file in a temporary folder, as boardsim's --output does.
class Bench {
public:
    explicit Bench(BoardOptions options) {
        char tmpl[] = "/tmp/board-test-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (!dir) {
            ADD_FAILURE() << "mkdtemp failed";
        } else {
            dir_ = dir;
            options.outputPath = dir_ + "/flash.bin";
        }
        output_ = options.outputPath;
        board_.emplace(std::move(options));
        board_->reset(now_);
        collect();
    }
    ~Bench() {
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Offers the bytes as boardsim's loop does; returns how many the board took.
    std::size_t send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            board_->tick(now_);
            collect();
            const std::size_t room = std::min({kChunk, board_->readLimit(), bytes.size() - done});
            if (room == 0) break;
            const std::size_t used = board_->receive(bytes.data() + done, room, now_);
            done += used;
            collect();
            if (used < room) break;
        }
        return done;
    }
    std::size_t send(const std::string& s) { return send(Bytes(s.begin(), s.end())); }

    // The next line the console would show (ended by CR, line feeds dropped). While the board
    // has none to say, time moves on to its next deadline; nothing by `patience`: silence.
    std::optional<std::string> line(Board::Clock::duration patience = kPatience) {
        const TimePoint until = now_ + patience;
        bool tickedNow = false;
        for (;;) {
            if (auto l = popLine()) return l;
            if (now_ >= until) return std::nullopt;
            const auto d = board_->deadline();
            const TimePoint next = d && *d < until ? std::max(now_, *d) : until;
            if (next == now_ && tickedNow) {
                ADD_FAILURE() << "the board's deadline has come and its tick does nothing";
                return std::nullopt;
            }
            tickedNow = next == now_;
            now_ = next;
            board_->tick(now_);
            collect();
        }
    }
    std::optional<std::string> lineWith(const char* word) {
        while (auto l = line())
            if (has(*l, word)) return l;
        return std::nullopt;
    }
    // Up to `n` bytes said and not yet taken as a line (an echo before its CR).
    std::string take(std::size_t n) {
        std::string got = pending_.substr(0, std::min(n, pending_.size()));
        pending_.erase(0, got.size());
        return got;
    }

    Board& board() { return *board_; }
    TimePoint now() const { return now_; }
    const std::string& output() const { return output_; }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    void collect() {
        for (char c : board_->takeOutput())
            if (c != '\n') pending_ += c;
    }
    std::optional<std::string> popLine() {
        const auto cr = pending_.find('\r');
        if (cr == std::string::npos) return std::nullopt;
        std::string l = pending_.substr(0, cr);
        pending_.erase(0, cr + 1);
        lines_.push_back(l);
        return l;
    }

    TimePoint now_ = TimePoint{} + 1h;
    std::optional<Board> board_;
    std::string dir_, output_, pending_;
    std::vector<std::string> lines_;
};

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

struct Session {
    std::vector<std::string> actions;
    std::vector<std::string> errorLines;
};

// Plays the console after Start: every line is answered by the console's rules, the n-th
// request for the image sends images[n]. Ends at "Program" with "complete", when a request
// finds no image left, or when the line stays silent.
Session playConsole(Bench& b, const std::vector<Bytes>& images) {
    Session s;
    int eraseCount = 0, okayCount = 0;
    std::size_t transfers = 0;
    auto transfer = [&]() {
        if (transfers == images.size()) return false;
        s.actions.push_back("image");
        EXPECT_EQ(b.send(images[transfers]), images[transfers].size());
        ++transfers;
        return true;
    };
    const TimePoint end = b.now() + 3 * kPatience;
    while (auto line = b.line(end - b.now())) {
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

class BoardDownload : public testing::TestWithParam<ImageCase> {};

TEST_P(BoardDownload, ProgramsTheImageByteForByte) {
    const auto lines = srecLines(GetParam().name);
    ASSERT_GT(lines.size(), 2u);
    ASSERT_EQ(lines[1].substr(0, 2), GetParam().recordType);
    Bench b(BoardOptions{});
    const Session s = playConsole(b, {compactImage(lines)});
    EXPECT_EQ(s.actions, kWholeDownload);
    EXPECT_EQ(s.errorLines, std::vector<std::string>{});
    const Bytes image = readFile(samplePath(std::string(GetParam().name) + ".bin"));
    ASSERT_FALSE(image.empty());
    EXPECT_TRUE(readFile(b.output()) == image) << "the programmed flash differs from the image";
}

INSTANTIATE_TEST_SUITE_P(AddressWidths, BoardDownload,
                         testing::Values(ImageCase{"small", "S1"}, ImageCase{"large", "S2"},
                                         ImageCase{"sample", "S3"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoardDialogue, FailedErasesAskAgainUntilTheConsoleGivesUp) {
    BoardOptions o;
    o.eraseFailures = 3;
    Bench b(o);
    const Session s = playConsole(b, {compactImage(srecLines("small"))});
    EXPECT_EQ(s.actions, (Actions{"space", "E", "E", "E", "E", "Can not erase!", "L", "image", "complete"}));
    EXPECT_TRUE(readFile(b.output()) == readFile(samplePath("small.bin")));
    // The count starts again at each entry to the loader, and the failures say why.
    EXPECT_EQ(std::count_if(b.lines().begin(), b.lines().end(),
                            [](const std::string& l) { return l == "Erase failed: sector 0 did not blank"; }),
              3);
}

struct FaultCase {
    const char* what;
    void (*options)(BoardOptions& o);
    void (*spoil)(std::vector<std::string>& lines);  // the first transfer's records
    const char* error;                               // in the board's error line
    bool recovers;                                   // a clean image after the re-erase completes
};

TEST(BoardDialogue, RefusedRecordsAreReportedWithTheirAddressAndRetriedAfterErase) {
    const FaultCase cases[] = {
        {"a checksum", [](auto&) {}, [](auto& l) { l[4][20] = l[4][20] == '0' ? '1' : '0'; },
         "address 0x00000030: checksum", true},
        {"a missing carriage return", [](auto&) {}, [](auto& l) { l[3] += "00"; },
         "address 0x00000020: record ends", true},
        {"the board's own refusal", [](auto& o) { o.addressError = 5; }, [](auto&) {},
         "address 0x00000040: address refused", true},
        {"a record twice", [](auto&) {}, [](auto& l) { l.insert(l.begin() + 3, l[2]); },
         "address 0x00000010: bytes already", true},
        {"a record outside the flash", [](auto& o) { o.flashSize = 512; }, [](auto&) {},
         "address 0x00000200: 16 bytes outside the flash", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BoardOptions o;
        o.rxTimeout = 0ms;
        c.options(o);
        Bench b(o);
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

TEST(BoardDialogue, AnImageThatStopsHalfwayTimesOutAsAnError) {
    BoardOptions o;
    o.rxTimeout = 300ms;
    Bench b(o);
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

// The countdown, the erase and the time-outs run on the clock the board is given, to the tick.
TEST(BoardDialogue, TakesItsTimesFromTheClockItIsGiven) {
    BoardOptions o;
    o.countdownInterval = 700ms;
    o.eraseTime = 250ms;
    o.rxTimeout = 1200ms;
    o.quietTime = 400ms;
    o.addressError = 40;
    Bench b(o);
    const TimePoint t0 = b.now();
    ASSERT_TRUE(b.lineWith("vmfltot"));
    EXPECT_EQ(b.now(), t0);
    ASSERT_TRUE(b.lineWith("vmfltot"));
    EXPECT_EQ(b.now(), t0 + 700ms);
    ASSERT_TRUE(b.lineWith("vmfltot"));
    EXPECT_EQ(b.now(), t0 + 1400ms);
    b.send(" ");
    ASSERT_TRUE(b.lineWith("started"));
    const TimePoint erase = b.now();
    b.send("E");
    ASSERT_TRUE(b.lineWith("OKAY"));
    EXPECT_EQ(b.now(), erase + 250ms);
    b.send("L");
    ASSERT_TRUE(b.lineWith("Now"));
    // No time-out before the image begins; then silence counts from its last byte.
    EXPECT_EQ(b.board().deadline(), std::nullopt);
    const auto lines = srecLines("small");
    const Bytes first = compactImage({lines.begin(), lines.begin() + 20});
    ASSERT_EQ(b.send(first), first.size());
    const TimePoint last = b.now();
    ASSERT_TRUE(b.lineWith("no data for 1200 ms"));
    EXPECT_EQ(b.now(), last + 1200ms);
    // The line has been quiet since: an "E" now starts the erase again.
    b.send("E");
    const TimePoint retry = b.now();
    ASSERT_TRUE(b.lineWith("Now send the image again"));
    EXPECT_EQ(b.now(), retry + 250ms);
    // Refused halfway through a burst: what follows is thrown away, an "E" with it, until the
    // line has been quiet for the quiet time.
    const Bytes second = compactImage({lines.begin(), lines.begin() + 50});
    ASSERT_EQ(b.send(second), second.size());
    ASSERT_TRUE(b.lineWith("address refused"));
    b.send("E");
    EXPECT_EQ(b.board().state(), Board::State::Discarding);
    EXPECT_EQ(b.line(399ms), std::nullopt);
    EXPECT_EQ(b.board().state(), Board::State::Discarding);
    EXPECT_EQ(b.line(1ms), std::nullopt);
    EXPECT_EQ(b.board().state(), Board::State::WaitRetry);
    b.send("E");
    EXPECT_TRUE(b.lineWith("Now send the image again"));
}

struct LineFaultCase {
    const char* what;
    void (*options)(BoardOptions& o);
    Board::LineFault fault;
};

// The line stops being read exactly at the stall or vanish point, and a stalled board is
// frozen: not even its time-out for an image that stopped coming speaks up.
TEST(BoardLine, StopsReadingAtTheStallOrVanishPoint) {
    const LineFaultCase cases[] = {
        {"stall", [](auto& o) { o.stallAfter = 1000; }, Board::LineFault::Stall},
        {"vanish", [](auto& o) { o.vanishAfter = 1000; }, Board::LineFault::Vanish},
        {"the earlier of both", [](auto& o) { o.stallAfter = 1500;
             o.vanishAfter = 1000; },
         Board::LineFault::Vanish},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BoardOptions o;
        o.rxTimeout = 100ms;
        c.options(o);
        Bench b(o);
        for (auto [word, answer] : {std::pair{"vmfltot", " "}, {"started", "E"}, {"OKAY", "L"}, {"Now", ""}}) {
            ASSERT_TRUE(b.lineWith(word)) << word;
            b.send(answer);
        }
        EXPECT_EQ(b.board().lineFault(), Board::LineFault::None);
        EXPECT_EQ(b.board().readLimit(), 1000u);
        const Bytes image = compactImage(srecLines("large"));
        EXPECT_EQ(b.send(image), 1000u);
        EXPECT_EQ(b.board().lineFault(), c.fault);
        EXPECT_EQ(b.board().readLimit(), 0u);
        EXPECT_EQ(b.board().receive(image.data() + 1000, 1, b.now()), 0u);
        if (c.fault == Board::LineFault::Stall) {
            EXPECT_EQ(b.board().deadline(), std::nullopt);
            EXPECT_EQ(b.line(600ms), std::nullopt);
        }
    }
}

TEST(BoardShell, EchoesTypedKeysAndAnswersItsCommands) {
    Bench b(BoardOptions{});
    ASSERT_TRUE(b.lineWith("vmfltot"));
    // Typed during the countdown: echoed, a line at a time as the console shows it.
    b.send("versiom\x7f" "n\r");
    EXPECT_EQ(b.take(11), "versiom\b \bn");
    EXPECT_EQ(b.line(), "");
    EXPECT_EQ(b.line(), "boardsim 1.0");
    b.send("help\r");
    EXPECT_EQ(b.lineWith("help"), "help");
    EXPECT_TRUE(b.lineWith("reset"));
    // After a download the application's shell prompts.
    playConsole(b, {compactImage(srecLines("small"))});
    ASSERT_TRUE(b.lineWith("Booting"));
    EXPECT_EQ(b.take(7), "board> ");
    b.send("foo\r");
    EXPECT_EQ(b.line(), "foo");
    EXPECT_EQ(b.line(), "unknown command: foo");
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
    const char* reset;
    unsigned autoboot;
};

TEST(BoardShell, ResetsOnCtrlRAndTheResetCommand) {
    const ResetCase cases[] = {
        {"Ctrl+R in the countdown", {{"vmfltot", ""}}, "\x12", 0},
        {"Ctrl+R while the loader waits for E", {{"vmfltot", " "}, {"started", ""}}, "\x12", 0},
        {"Ctrl+R while erasing", {{"vmfltot", " "}, {"started", "E"}, {"Erasing", ""}}, "\x12", 0},
        {"Ctrl+R while the loader waits for L", {{"vmfltot", " "}, {"started", "E"}, {"OKAY", ""}}, "\x12", 0},
        {"the reset command in the shell", {{"Booting", ""}}, "reset\r", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BoardOptions o;
        o.autoboot = c.autoboot;
        o.countdownInterval = 100ms;
        Bench b(o);
        ASSERT_TRUE(b.lineWith("boardsim 1.0"));
        for (auto [word, answer] : c.steps) {
            ASSERT_TRUE(b.lineWith(word)) << word;
            b.send(answer);
        }
        const TimePoint at = b.now();
        b.send(c.reset);
        ASSERT_TRUE(b.lineWith("boardsim 1.0"));
        EXPECT_TRUE(b.lineWith("vmfltot"));
        EXPECT_EQ(b.now(), at) << "the reset is at once";
        EXPECT_EQ(b.board().state(), Board::State::Countdown);
    }
}

TEST(BoardShell, AutobootCountsDownToTheShell) {
    BoardOptions o;
    o.autoboot = 3;
    o.countdownInterval = 50ms;
    Bench b(o);
    const TimePoint t0 = b.now();
    EXPECT_TRUE(has(*b.lineWith("vmfltot"), "within 3 s"));
    EXPECT_TRUE(has(*b.lineWith("vmfltot"), "within 2 s"));
    EXPECT_TRUE(has(*b.lineWith("vmfltot"), "within 1 s"));
    EXPECT_EQ(b.line(), "Booting the application ...");
    EXPECT_EQ(b.now(), t0 + 150ms);
    EXPECT_EQ(b.take(7), "board> ");
    b.send(" \r");  // a space in the shell is only typing
    EXPECT_EQ(b.line(), " ");
}

}  // namespace

namespace {

// What scripts are tested against: a log-in (the password not echoed, a wrong one refused),
// the serial number, and a self-test whose lines take their time before the verdict.
TEST(BoardShell, LogsInThenReportsItsSerialAndItsSelftest) {
    struct Case {
        const char* failure;
        const char* verdict;
    };
    for (const Case c : {Case {"", "SELFTEST PASS"}, Case {"flash ID", "SELFTEST FAIL: flash ID"}}) {
        SCOPED_TRACE(c.verdict);
        BoardOptions o;
        o.autoboot = 1;
        o.countdownInterval = 50ms;
        o.login = "root:secret";
        o.serial = "FM-004711";
        o.selftestFailure = c.failure;
        Bench b(o);
        ASSERT_TRUE(b.lineWith("Booting"));
        EXPECT_EQ(b.take(13), "board login: ");
        b.send("root\rwrong\r");
        EXPECT_EQ(b.line(), "root");
        EXPECT_EQ(b.take(10), "Password: ");
        EXPECT_EQ(b.line(), "") << "the password is not echoed";
        EXPECT_EQ(b.line(), "Login incorrect");
        EXPECT_EQ(b.take(13), "board login: ");
        b.send("root\rsecret\r");
        EXPECT_EQ(b.lineWith("Welcome"), "Welcome, root");
        EXPECT_EQ(b.take(7), "board> ");
        b.send("serial\r");
        EXPECT_EQ(b.lineWith("serial:"), "serial: FM-004711");
        EXPECT_EQ(b.take(7), "board> ");
        b.send("selftest\r");
        const TimePoint started = b.now();
        EXPECT_EQ(b.lineWith("memory"), "selftest: memory ... ok");
        b.send("typed while busy\r");  // lost, as on a board that reads nothing meanwhile
        EXPECT_EQ(b.line(), "selftest: flash ... ok");
        EXPECT_EQ(b.line(), "selftest: line ... ok");
        EXPECT_EQ(b.line(), c.verdict);
        EXPECT_EQ(b.now() - started, 900ms);
        EXPECT_EQ(b.take(7), "board> ");
    }
}

// A talk begun in the shell, taken as boardsim's loop takes it: pieces of whole lines, after
// the prompt's open line, numbered from 1 with nothing lost, at least the bytes asked for, and
// none of them a line the console would answer.
TEST(BoardShell, TalksNumberedLinesInWholeLinesUntilItHasSaidWhatWasAsked) {
    BoardOptions o;
    o.autoboot = 1;
    o.countdownInterval = 10ms;
    Bench b(o);
    ASSERT_TRUE(b.lineWith("Booting"));
    ASSERT_EQ(b.take(7), "board> ");
    constexpr std::uint64_t kAsked = 100000;
    constexpr std::size_t kRoom = 4096;
    b.send("talk 100000\r");
    ASSERT_EQ(b.line(), "talk 100000");
    ASSERT_TRUE(b.board().talking());

    std::string said;
    while (b.board().talking()) {
        const std::string piece = b.board().talk(kRoom);
        ASSERT_FALSE(piece.empty());
        ASSERT_TRUE(piece.ends_with("\r\n")) << "a piece ends within a line";
        EXPECT_LE(piece.size(), kRoom + 100) << "a piece far over its room";
        said += piece;
    }
    EXPECT_EQ(b.board().talk(kRoom), "");
    // The typed command's own line end came with the echo: the talk starts on a fresh line.
    ASSERT_FALSE(said.starts_with("\r\n"));
    std::string want;
    std::uint64_t n = 0;
    while (want.size() < kAsked) {
        const std::string l = Board::talkLine(++n);
        EXPECT_TRUE(consoleKeywords(l).empty()) << l;
        want += l + "\r\n";
    }
    EXPECT_EQ(said, want);
    EXPECT_EQ(Board::talkLine(3).substr(0, 7), "talk 3 ");
    EXPECT_NE(Board::talkLine(3).size(), Board::talkLine(4).size()) << "lengths vary with the number";

    // After a prompt left open, the talk goes on on a line of its own, at its start or in its
    // middle.
    const auto prompt = [&] {
        b.send("\r");
        ASSERT_EQ(b.line(), "");
        ASSERT_EQ(b.take(7), "board> ");
    };
    prompt();
    b.board().startTalk(200);
    EXPECT_EQ(b.board().talk(1), "\r\n" + Board::talkLine(1) + "\r\n");
    prompt();
    EXPECT_EQ(b.board().talk(1), "\r\n" + Board::talkLine(2) + "\r\n");
    EXPECT_EQ(b.board().talk(kRoom).substr(0, 7), "talk 3 ") << "a line end where none is missing";
}

}  // namespace
