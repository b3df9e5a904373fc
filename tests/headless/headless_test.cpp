// The real program run headless (no DISPLAY, no QT_QPA_PLATFORM) against boardsim processes:
// what reaches the board's flash, the exit status, and what standard output and standard
// error say.
#include "BoardsimProcess.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <csignal>
#include <sstream>

using namespace boardsim::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The bytes the image puts on the wire: per line, its two leading characters, one byte per
// digit pair and a carriage return.
std::int64_t wireBytes(const std::string& imagePath) {
    std::int64_t total = 0;
    for (std::string l : lines(slurp(imagePath))) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.empty()) continue;
        total += 3 + static_cast<std::int64_t>((l.size() - 2 + 1) / 2);
    }
    return total;
}

// flashmon --headless as a child process, with no display in its environment; its standard
// output and error go to files in its own folder.
class Flashmon {
public:
    void start(std::vector<std::string> args) {
        char tmpl[] = "/tmp/flashmon-headless-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        args.insert(args.begin(), {FLASHMON_PATH, "--headless"});
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("QT_QPA_PLATFORM");
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            const int out = ::open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Flashmon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::optional<int> exitStatus(Clock::time_point deadline) {
        for (;;) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(dir_ + "/stdout"); }
    std::string err() const { return slurp(dir_ + "/stderr"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

std::vector<QJsonObject> jsonLines(const std::string& text) {
    std::vector<QJsonObject> out;
    for (const std::string& l : lines(text)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(l), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << "not JSON: " << l;
        EXPECT_TRUE(doc.isObject()) << l;
        out.push_back(doc.object());
    }
    return out;
}

TEST(Headless, FlashesTheImageByteForByteWithJsonProgressAScriptCanRead) {
    BoardsimProcess board;
    board.start({"--erase-ms", "0"}, 20s);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Flashmon run;
    run.start({"--port", board.link(), "--wait-complete", "--progress=json", "--label", "b1", "--timestamps",
               samplePath("sample.srec")});
    ASSERT_EQ(run.exitStatus(Clock::now() + 120s), 0) << run.err();
    EXPECT_TRUE(readFile(board.output()) == readFile(samplePath("sample.bin"))) << "the flash differs from the image";

    // Board lines on standard output, each with the label and the time.
    const auto out = lines(run.out());
    ASSERT_FALSE(out.empty());
    for (const auto& l : out) EXPECT_EQ(l.rfind("b1: 20", 0), 0u) << l;
    EXPECT_TRUE(has(run.out(), "Program complete: 16384 bytes")) << run.out();

    // Every line on standard error is one JSON object.
    const auto objects = jsonLines(run.err());
    const std::int64_t total = wireBytes(samplePath("sample.srec"));
    int lastPercent = -1;
    std::int64_t lastSent = -1;
    int transferObjects = 0;
    std::vector<std::string> statuses, messages;
    for (const QJsonObject& o : objects) {
        EXPECT_EQ(o["label"].toString().toStdString(), "b1");
        for (const char* key : {"stage", "sent", "total", "percent", "bytes_per_s"})
            EXPECT_TRUE(o.contains(QString::fromLatin1(key))) << key;
        // The loader's prompt may come more than once before it is answered.
        if (o.contains("status") && (statuses.empty() || statuses.back() != o["status"].toString().toStdString()))
            statuses.push_back(o["status"].toString().toStdString());
        if (o.contains("message")) messages.push_back(o["message"].toString().toStdString());
        if (o["stage"].toString() != "transfer") continue;
        ++transferObjects;
        EXPECT_EQ(o["total"].toInteger(), total);
        EXPECT_GE(o["percent"].toInt(), lastPercent);
        EXPECT_GE(o["sent"].toInteger(), lastSent);
        EXPECT_EQ(o["percent"].toInt(), o["sent"].toInteger() * 100 / total);
        lastPercent = o["percent"].toInt();
        lastSent = o["sent"].toInteger();
    }
    EXPECT_EQ(lastSent, total);
    EXPECT_EQ(lastPercent, 100);
    EXPECT_GE(transferObjects, 100);  // 0 to 100, one each
    EXPECT_EQ(statuses, (std::vector<std::string>{"Connected, Press reset key", "Send 0x20", "Erase start !",
                                                  "Download start"}));
    EXPECT_EQ(messages, std::vector<std::string>{"Transfer Compelete"});
    EXPECT_EQ(objects.back()["stage"].toString().toStdString(), "complete");
    EXPECT_EQ(objects.back()["exit"].toInt(-1), 0);
}

// Each way a run can end, with the exit status it gives and what standard error says.
TEST(Headless, EachEndingHasItsOwnExitStatusAndSaysWhy) {
    struct Case {
        const char* what;
        std::vector<std::string> board;  // empty: no board, the port names a missing device
        std::string image;               // a sample's name, a missing file, or a folder
        std::vector<std::string> options;
        int exit;
        std::vector<std::string> said;   // on standard error
        bool flashed;
    };
    // A board that stops reading holds the line: the bytes it did not take never leave the
    // port, wherever it stops, even when the rest of the image would fit in the pty.
    const std::int64_t sampleWire = wireBytes(samplePath("sample.srec"));
    auto stallBefore = [&](std::int64_t left) {
        return std::vector<std::string>{"--stall-after", std::to_string(sampleWire - left), "--rx-timeout-ms", "0"};
    };
    const std::vector<Case> cases{
        {"erase given up", {"--erase-failures", "4"}, "small", {}, 6, {"message: Can not erase!"}, false},
        {"address error", {"--address-error", "2"}, "small", {"--wait-complete"}, 5,
         {"message: Transfer Compelete", "the board refused the image", "address refused"}, false},
        {"no word from the board", {"--erase-ms", "60000"}, "small", {"--timeout", "2"}, 8,
         {"time-out: no prompt and no progress for 2 s"}, false},
        {"stall at the image's start", {"--stall-after", "0", "--rx-timeout-ms", "0"}, "small", {}, 5,
         {"message: Transfer Error(first Loop)", "did not take"}, false},
        {"stall mid-image", {"--stall-after", "2000"}, "large", {}, 5, {"message: Transfer Error(", "did not take"},
         false},
        {"stall 10000 bytes before the end", stallBefore(10000), "sample", {}, 5,
         {"message: Transfer Error(", "did not take"}, false},
        {"vanish mid-image", {"--vanish-after", "2000"}, "sample", {}, 7, {"message: Transfer Error(", "is gone"},
         false},
        {"missing image", {}, "missing", {}, 4, {"message: FILE open Error", "No such file"}, false},
        {"folder as image", {}, "folder", {}, 4,
         {"message: FILE open Error", "is a folder, not an image file. Name an image file"}, false},
        {"refused image", {}, "long_records", {}, 4,
         {"message: Line 2 of the image file is longer than 198 characters"}, false},
        {"port not opened", {}, "small", {}, 3, {"could not connect", "/nonexistent/ttyHL0"}, false},
        // Without --wait-complete the run ends when the port has sent it all and the board is quiet.
        {"completed", {"--countdown-ms", "1000"}, "small", {}, 0, {"message: Transfer Compelete", "exit status 0 (completed)"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoardsimProcess board;
        std::vector<std::string> args{"--progress=lines"};
        if (!c.board.empty()) {
            auto boardArgs = c.board;
            if (std::find(boardArgs.begin(), boardArgs.end(), "--erase-ms") == boardArgs.end())
                boardArgs.insert(boardArgs.end(), {"--erase-ms", "0"});
            board.start(boardArgs, 20s);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            args.insert(args.end(), {"--port", board.link()});
        } else {
            args.insert(args.end(), {"--port", "/nonexistent/ttyHL0"});
        }
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.image == "missing" ? "/nonexistent/image.srec"
                       : c.image == "folder" ? std::string(SAMPLES_DIR)
                                             : samplePath(c.image + ".srec"));
        Flashmon run;
        run.start(args);
        ASSERT_EQ(run.exitStatus(Clock::now() + 120s), c.exit) << run.err();
        for (const auto& s : c.said) EXPECT_TRUE(has(run.err(), s)) << s << " missing from:\n" << run.err();
        if (!c.board.empty()) {
            // Give the board a moment to save what it programmed, if anything.
            if (!c.flashed) std::this_thread::sleep_for(200ms);
            const bool flashed = fs::exists(board.output());
            EXPECT_EQ(flashed, c.flashed);
            if (c.flashed) {
                const auto deadline = Clock::now() + 10s;
                while (readFile(board.output()) != readFile(samplePath(c.image + ".bin")) && Clock::now() < deadline)
                    std::this_thread::sleep_for(20ms);
                EXPECT_TRUE(readFile(board.output()) == readFile(samplePath(c.image + ".bin")));
            }
        }
    }
}

TEST(Headless, SigintDuringTheTransferStopsItAndClosesThePort) {
    BoardsimProcess board;
    board.start({"--erase-ms", "0", "--baud", "57600"}, 20s);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Flashmon run;
    run.start({"--port", board.link(), "--progress=json", samplePath("sample.srec")});
    // Under way: some percent of the image has gone out.
    const auto deadline = Clock::now() + 60s;
    auto transferring = [&] {
        for (const auto& l : lines(run.err()))
            if (has(l, "\"stage\":\"transfer\"") && has(l, "\"percent\":5,")) return true;
        return false;
    };
    while (!transferring()) {
        ASSERT_LT(Clock::now(), deadline) << run.err();
        std::this_thread::sleep_for(10ms);
    }
    const auto t0 = Clock::now();
    run.signal(SIGINT);
    ASSERT_EQ(run.exitStatus(Clock::now() + 10s), 130) << run.err();
    EXPECT_LT(Clock::now() - t0, 3s);
    const auto objects = jsonLines(run.err());
    ASSERT_FALSE(objects.empty());
    EXPECT_TRUE(has(run.err(), "interrupted by SIGINT: the port is closed")) << run.err();
    EXPECT_EQ(objects.back()["exit"].toInt(-1), 130);
    // The transfer stopped where it was: its last progress is short of the whole.
    std::int64_t lastSent = 0;
    for (const auto& o : objects)
        if (o["stage"].toString() == "transfer") lastSent = o["sent"].toInteger();
    EXPECT_LT(lastSent, wireBytes(samplePath("sample.srec")));
    // The port is free again: another run opens it (and waits, armed, until stopped).
    Flashmon second;
    second.start({"--port", board.link(), "--progress=lines", samplePath("sample.srec")});
    const auto armed = Clock::now() + 20s;
    while (!has(second.err(), "waiting for the boot loader's prompts")) {
        ASSERT_LT(Clock::now(), armed) << second.err();
        std::this_thread::sleep_for(10ms);
    }
    // No GUI was started: no platform plugin is loaded (the libraries linked are, as ldd shows).
    const std::string maps = slurp("/proc/" + std::to_string(second.pid()) + "/maps");
    ASSERT_FALSE(maps.empty());
    for (const char* gui : {"/platforms/", "XcbQpa", "WaylandClient"})
        EXPECT_FALSE(has(maps, gui)) << gui << " is loaded";
    second.signal(SIGTERM);
    EXPECT_EQ(second.exitStatus(Clock::now() + 10s), 130);
    EXPECT_TRUE(has(second.err(), "interrupted by SIGTERM")) << second.err();
}

TEST(Headless, FourBoardsAtOnceAreEachFlashedByteForByte) {
    constexpr int kBoards = 4;
    std::vector<std::unique_ptr<BoardsimProcess>> boards;
    std::vector<std::unique_ptr<Flashmon>> runs;
    for (int i = 0; i < kBoards; ++i) {
        boards.push_back(std::make_unique<BoardsimProcess>());
        boards.back()->start({"--erase-ms", "0", "--baud", "57600"}, 20s);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    for (int i = 0; i < kBoards; ++i) {
        runs.push_back(std::make_unique<Flashmon>());
        runs.back()->start({"--port", boards[i]->link(), "--label", "board" + std::to_string(i), "--wait-complete",
                            "--timeout", "60", "--progress=lines", samplePath("sample.srec")});
    }
    const Bytes image = readFile(samplePath("sample.bin"));
    for (int i = 0; i < kBoards; ++i) {
        SCOPED_TRACE("board" + std::to_string(i));
        ASSERT_EQ(runs[i]->exitStatus(Clock::now() + 180s), 0) << runs[i]->err();
        EXPECT_TRUE(readFile(boards[i]->output()) == image);
        // Every line says whose it is.
        const std::string prefix = "board" + std::to_string(i) + ": ";
        for (const auto& l : lines(runs[i]->out() + runs[i]->err())) EXPECT_EQ(l.rfind(prefix, 0), 0u) << l;
        EXPECT_TRUE(has(runs[i]->err(), prefix + "transfer 100%")) << runs[i]->err();
    }
}

}  // namespace
