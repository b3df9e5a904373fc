// The real program run headless (no DISPLAY, no QT_QPA_PLATFORM) against boardsim processes:
// what reaches the board's flash, the exit status, and what standard output and standard
// error say.
#include "Board.h"
#include "BoardsimProcess.h"
#include "Ser2net.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <csignal>
#include <cstdlib>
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
    // env: NAME=value pairs set in the child. piped: 1 or 2 sends that stream to a pipe the
    // test reads (readLine) and may close (closePipe) instead of to its file. wrapper: a
    // command that runs flashmon (its arguments follow), such as a namespace of its own.
    void start(std::vector<std::string> args, std::vector<std::string> env = {}, int piped = 0,
               std::vector<std::string> wrapper = {}) {
        char tmpl[] = "/tmp/flashmon-headless-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        args.insert(args.begin(), {FLASHMON_PATH, "--headless"});
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        int p[2] = {-1, -1};
        if (piped != 0) {
            ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        }
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("QT_QPA_PLATFORM");
            for (std::string& e : env) ::putenv(e.data());
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            const int out = ::open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (piped != 0) ::dup2(p[1], piped);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (piped != 0) {
            ::close(p[1]);
            pipe_ = p[0];
        }
    }
    ~Flashmon() {
        closePipe();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // One line from the piped stream; empty when none came by the deadline.
    std::string readLine(Clock::time_point deadline) {
        std::string line;
        while (line.empty() || line.back() != '\n') {
            pollfd pf{pipe_, POLLIN, 0};
            char c;
            if (::poll(&pf, 1, remainingMs(deadline)) <= 0 || ::read(pipe_, &c, 1) != 1) return {};
            line += c;
        }
        return line;
    }
    // The reader goes away, as `| head -n 1` does once it has its line.
    void closePipe() {
        if (pipe_ >= 0) ::close(pipe_);
        pipe_ = -1;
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
    // The run's working folder (relative paths in a reset command land here).
    const std::string& dir() const { return dir_; }
    std::string err() const { return slurp(dir_ + "/stderr"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int pipe_ = -1;
};

// Waits until Text shows on the run's standard error; false by the deadline.
bool waitForErr(Flashmon& run, const std::string& text, std::chrono::seconds patience) {
    const auto deadline = Clock::now() + patience;
    while (!has(run.err(), text)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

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
        std::string port = "/nonexistent/ttyHL0";  // when there is no board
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
        // All of it fits in the pty, where no queue count shows it: the board's hold tells,
        // at the last bytes or at the end (the stage depends on when the hold is seen).
        {"stall 10 bytes before the end", stallBefore(10), "sample", {}, 5,
         {"message: Transfer Error(", "did not take"}, false},
        {"vanish mid-image", {"--vanish-after", "2000"}, "sample", {}, 7, {"message: Transfer Error(", "is gone"},
         false},
        {"missing image", {}, "missing", {}, 4, {"message: FILE open Error", "No such file"}, false},
        {"folder as image", {}, "folder", {}, 4,
         {"message: FILE open Error", "is a folder, not an image file. Name an image file"}, false},
        {"refused image", {}, "long_records", {}, 4,
         {"message: Line 2 of the image file is longer than 198 characters"}, false},
        {"port not opened", {}, "small", {}, 3, {"could not connect", "/nonexistent/ttyHL0"}, false},
        {"not a serial device", {}, "small", {}, 3,
         {"could not connect: /dev/null is not a serial device", "--list-ports"}, false, "/dev/null"},
        // A farm's reset: run once the run waits for the loader; {board} is the board's process.
        {"reset by a command", {"--countdown-ms", "60000"}, "small", {"--reset-command", "kill -USR1 {board}"}, 0,
         {"resetting it with the reset command", "reset command done", "message: Transfer Compelete"}, true},
        {"reset command fails", {"--countdown-ms", "60000", "--erase-ms", "2000"}, "small",
         {"--reset-command", "echo relay stuck >&2; exit 3"}, 9,
         {"reset command: relay stuck", "ended with exit status 3", "exit status 9 (reset command failed)"}, false},
        // Programming that takes longer than --timeout, the board saying how far it has got.
        {"programming longer than --timeout", {"--program-ms", "3000"}, "small", {"--wait-complete", "--timeout", "2"},
         0, {"exit status 0 (completed)"}, true},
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
            args.insert(args.end(), {"--port", c.port});
        }
        for (std::string option : c.options) {
            if (const auto at = option.find("{board}"); at != std::string::npos)
                option.replace(at, 7, std::to_string(board.pid()));
            args.push_back(option);
        }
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

// The board prints 2 MiB while the image goes out (boardsim's SIGUSR2, on an unpaced line), and
// still prints as the run waits for its "Program complete": the run keeps reading, through the
// transfer and after it (a port whose queue filled while the transfer held its lines must be
// read again once it ends), prints the lines once each and in order up to that report, and ends
// with the flash whole.
TEST(Headless, ABoardThatTalksDuringTheTransferLosesNoLine) {
    BoardsimProcess board;
    board.start({"--erase-ms", "0", "--talk", std::to_string(2 << 20)}, 20s);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Flashmon run;
    run.start({"--port", board.link(), "--wait-complete", "--progress=json", samplePath("large.srec")});
    const auto deadline = Clock::now() + 60s;
    while (!has(run.err(), "\"stage\":\"transfer\"")) {
        ASSERT_LT(Clock::now(), deadline) << run.err();
        std::this_thread::sleep_for(10ms);
    }
    ::kill(board.pid(), SIGUSR2);
    ASSERT_EQ(run.exitStatus(Clock::now() + 120s), 0) << run.err();
    EXPECT_TRUE(readFile(board.output()) == readFile(samplePath("large.bin"))) << "the flash differs from the image";

    const std::string said = board.log();
    const auto began = said.find("talks "), programmed = said.find("programmed");
    ASSERT_NE(began, std::string::npos) << said;
    EXPECT_LT(began, programmed) << "the talk began after the image had gone";
    std::uint64_t next = 1;
    bool reported = false;
    for (const std::string& l : lines(run.out())) {
        if (has(l, "Program complete")) reported = true;
        if (l.rfind("talk ", 0) != 0) continue;
        ASSERT_EQ(l, boardsim::Board::talkLine(next)) << "line " << next << " lost, cut or out of order";
        ++next;
    }
    EXPECT_GT(next, 1u) << "no line of the talk";
    EXPECT_TRUE(reported) << run.out();
}

// A reader of the run's output that goes away early (`flashmon --headless ... | head -n 1`):
// the lines to that stream are dropped, the board is flashed to the end all the same, and the
// run ends with its usual status.
TEST(Headless, AReaderThatGoesAwayEarlyLeavesTheFlashToFinish) {
    struct Case {
        const char* what;
        int piped;
        std::string laterOnTheOther;  // the run's end, seen on the stream still there
    };
    const std::vector<Case> cases{
        {"standard output", 1, "exit status 0 (completed)"},
        {"standard error", 2, "Program complete: 16384 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoardsimProcess board;
        // Chatter: board lines keep coming while the image goes out.
        board.start({"--erase-ms", "0", "--chatter", "20"}, 20s);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        Flashmon run;
        run.start({"--port", board.link(), "--wait-complete", "--progress=lines", samplePath("sample.srec")}, {},
                  c.piped);
        ASSERT_NE(run.readLine(Clock::now() + 20s), "");
        run.closePipe();
        ASSERT_EQ(run.exitStatus(Clock::now() + 120s), 0) << run.err();
        EXPECT_TRUE(has(c.piped == 1 ? run.err() : run.out(), c.laterOnTheOther)) << run.err() << run.out();
        EXPECT_TRUE(readFile(board.output()) == readFile(samplePath("sample.bin"))) << "the flash differs from the image";
    }
}

// A board behind a real ser2net, reached by URL (given with --port, or as Com1 through the
// device map): flashed byte for byte, and a server killed mid-image is a device gone.
TEST(HeadlessNet, ThroughSer2netAFlashIsByteExactAndALostServerIsADeviceGone) {
    ASSERT_TRUE(flashmon::test::Ser2netInstalled()) << "ser2net is missing: scripts/deps.sh installs it";
    struct Case {
        const char* what;
        bool raw;        // socket://, else rfc2217://
        bool throughMap; // Com1 mapped to a file holding the URL, else the URL with --port
        bool kill;       // ser2net killed once a tenth of the image is out
    };
    const std::vector<Case> cases{
        {"rfc2217 flashed", false, false, false},
        {"socket flashed", true, false, false},
        {"rfc2217 through the device map, server killed", false, true, true},
        {"socket, server killed", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoardsimProcess board;
        // The board boots past its loader, so the run waits, connected, until the test resets it.
        std::vector<std::string> boardArgs{"--erase-ms", "0", "--autoboot", "1"};
        // Paced as a real line when the server is to die mid-image: it takes its time.
        if (c.kill) boardArgs.insert(boardArgs.end(), {"--baud", "57600"});
        board.start(boardArgs, 20s);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const auto booted = Clock::now() + 1500ms;
        char line[4096] = {};
        ASSERT_GT(::readlink(board.link().c_str(), line, sizeof line - 1), 0);
        flashmon::test::Ser2net server(line, "9600e72", "57600n81");
        server.Start();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const std::string url = c.raw ? server.RawUrl() : server.RfcUrl();
        std::string port = url;
        std::vector<std::string> env;
        if (c.throughMap) {
            fs::remove(board.link());
            std::ofstream(board.link()) << url << "\n";
            port = "Com1";
            env.push_back("XDG_CONFIG_HOME=" + board.dir());
        }
        const std::string image = c.kill ? "large" : "sample";
        std::this_thread::sleep_until(booted);
        Flashmon run;
        run.start({"--port", port, "--progress=lines", samplePath(image + ".srec")}, env);
        ASSERT_TRUE(waitForErr(run, "waiting for the boot loader's prompts", 20s)) << run.err();
        std::this_thread::sleep_for(1s);  // the run keeps waiting on a live connection
        ::kill(board.pid(), SIGUSR1);     // the reset
        if (!c.kill) {
            ASSERT_EQ(run.exitStatus(Clock::now() + 120s), 0) << run.err();
            const auto deadline = Clock::now() + 10s;
            while (readFile(board.output()) != readFile(samplePath("sample.bin")) && Clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(readFile(board.output()) == readFile(samplePath("sample.bin")))
                << "the flash differs from the image";
            continue;
        }
        ASSERT_TRUE(waitForErr(run, "transfer 10%", 90s)) << run.err();
        server.Kill();
        const auto killed = Clock::now();
        ASSERT_EQ(run.exitStatus(Clock::now() + 60s), 7) << run.err();
        EXPECT_LT(Clock::now() - killed, 10s);
        EXPECT_TRUE(has(run.err(), "message: Transfer Error(")) << run.err();
        EXPECT_TRUE(has(run.err(), "the device " + port + " is gone")) << run.err();
    }
}

// The connection of a port mapped to a URL breaks while the run waits for the board: the
// component's report ends the run, where a path looked at on disk would still be there.
TEST(HeadlessNet, AConnectionLostWhileWaitingForTheBoardIsADeviceGone) {
    BoardsimProcess board;  // only for its device-map folder
    board.start({}, 20s);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    flashmon::test::FakeServer server;
    fs::remove(board.link());
    std::ofstream(board.link()) << server.Url("socket") << "\n";
    Flashmon run;
    run.start({"--port", "Com1", "--progress=lines", "--timeout", "60", samplePath("sample.srec")},
              {"XDG_CONFIG_HOME=" + board.dir()});
    ASSERT_TRUE(server.Accept(20000));
    ASSERT_TRUE(waitForErr(run, "waiting for the boot loader's prompts", 20s)) << run.err();
    server.CloseConnection();
    ASSERT_EQ(run.exitStatus(Clock::now() + 20s), 7) << run.err();
    EXPECT_TRUE(has(run.err(), "the device Com1 is gone")) << run.err();
}

// SIGINT while a network port's connect still waits for an answer (the host's queue of
// connections is full): the run ends as interrupted once the connect gives up.
TEST(HeadlessNet, SigintDuringTheConnectIsAnInterruption) {
    flashmon::test::FakeServer full(0);
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(full.Port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        const bool answered =
            ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        if (!answered) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 8u) << "the listener took every connection";
    Flashmon run;
    run.start({"--port", full.Url("rfc2217"), "--progress=lines", samplePath("sample.srec")});
    std::this_thread::sleep_for(1s);  // well into the connect's 3 s
    run.signal(SIGINT);
    const auto status = run.exitStatus(Clock::now() + 10s);
    for (const int fd : queued) ::close(fd);
    ASSERT_EQ(status, 130) << run.err();
    EXPECT_TRUE(has(run.err(), "interrupted by SIGINT")) << run.err();
    EXPECT_FALSE(has(run.err(), "could not connect")) << run.err();
}

// Whether a process (a reset command's child) has gone: no such process, or a zombie.
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The pid a reset command wrote to the file NAME in the run's folder; 0 until it is there.
pid_t pidIn(const Flashmon& run, const char* name) {
    const std::string text = slurp(run.dir() + "/" + name);
    return text.empty() || text.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(text));
}

// The --reset-command: a bound of its own, its whole process group ended when it is cut off (a
// relay script's children too), its run no inactivity, and its failure after the transfer began
// no reason to cut the transfer or the drain of the board's last lines.
TEST(Headless, TheResetCommandHasItsOwnBoundAndIsEndedWhole) {
    // Starts a child that outlives a shell killed alone, and waits for it.
    const std::string lingering = "sleep 300 & echo $! > child.pid; wait";
    struct Case {
        const char* what;
        std::vector<std::string> board;
        std::vector<std::string> options;
        bool sigterm;  // SIGTERM to flashmon once the command's child is there
        int exit;
        std::vector<std::string> said;
        bool flashed;
    };
    const std::vector<Case> cases{
        {"SIGTERM while it runs", {"--countdown-ms", "60000"}, {"--reset-command", lingering}, true, 130,
         {"interrupted by SIGTERM", "ended with every process it started"}, false},
        {"past its own bound", {"--countdown-ms", "60000"}, {"--reset-timeout", "1", "--reset-command", lingering},
         false, 9, {"did not end within 1 s (--reset-timeout)", "exit status 9 (reset command failed)"}, false},
        {"longer than --timeout", {"--countdown-ms", "60000"},
         {"--timeout", "1", "--reset-command", "sleep 2.5; kill -USR1 {board}"}, false, 0,
         {"reset command done", "message: Transfer Compelete"}, true},
        // Paced: the image takes seconds, and the command fails in the middle of it.
        {"failing once the transfer began", {"--countdown-ms", "60000", "--baud", "57600"},
         {"--reset-command", "kill -USR1 {board}; sleep 1.5; exit 3"}, false, 0,
         {"ended with exit status 3 (", "after the transfer had begun", "exit status 0 (completed)"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoardsimProcess board;
        auto boardArgs = c.board;
        boardArgs.insert(boardArgs.end(), {"--erase-ms", "0"});
        board.start(boardArgs, 20s);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        std::vector<std::string> args{"--progress=lines", "--port", board.link()};
        for (std::string option : c.options) {
            if (const auto at = option.find("{board}"); at != std::string::npos)
                option.replace(at, 7, std::to_string(board.pid()));
            args.push_back(option);
        }
        args.push_back(samplePath("sample.srec"));
        Flashmon run;
        run.start(args);
        pid_t child = 0;
        if (c.sigterm || c.exit == 9) {
            const auto deadline = Clock::now() + 10s;
            while ((child = pidIn(run, "child.pid")) == 0) {
                ASSERT_LT(Clock::now(), deadline) << run.err();
                std::this_thread::sleep_for(10ms);
            }
        }
        if (c.sigterm) run.signal(SIGTERM);
        ASSERT_EQ(run.exitStatus(Clock::now() + 60s), c.exit) << run.err();
        for (const auto& said : c.said) EXPECT_TRUE(has(run.err(), said)) << said << " missing from:\n" << run.err();
        if (child != 0) {
            const auto deadline = Clock::now() + 3s;
            while (!gone(child) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(gone(child)) << "the command's child " << child << " outlived the run";
            if (!gone(child)) ::kill(child, SIGKILL);
        }
        if (c.flashed) {
            const auto deadline = Clock::now() + 10s;
            while (readFile(board.output()) != readFile(samplePath("sample.bin")) && Clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(readFile(board.output()) == readFile(samplePath("sample.bin")))
                << "the flash differs from the image";
        }
    }
}

// A read of the image that fails once the transfer has begun: the board holds part of the image,
// and the run says how much went out, with a status of its own; a read that fails while the
// image is checked has sent nothing. The failure is a real one of the C library's reads.
TEST(Headless, AReadErrorOfTheImageSaysHowMuchHadGoneOut) {
    struct Case {
        const char* what;
        int pass;  // the image is read thrice: checked before the port opens, checked again, sent
        int exit;
        std::string said;
    };
    const std::vector<Case> cases{
        {"while checked", 2, 4, "before any byte of it went out"},
        {"during the transfer", 3, 10, "bytes of the image had gone out"},
    };
    // Past the first block the image is read in, so the failure comes part-way.
    const std::string image = samplePath("large.srec");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoardsimProcess board;
        board.start({"--erase-ms", "0"}, 20s);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        Flashmon run;
        run.start({"--port", board.link(), "--progress=lines", image},
                  {std::string("LD_PRELOAD=") + READ_FAILURE_SHIM,
                   "FLASHMON_FAIL_READ=" + image + ":" + std::to_string(c.pass) + ":65536"});
        ASSERT_EQ(run.exitStatus(Clock::now() + 120s), c.exit) << run.err();
        EXPECT_TRUE(has(run.err(), "message: The image file could not be read (a read error at line ")) << run.err();
        EXPECT_TRUE(has(run.err(), c.said)) << run.err();
        if (c.exit == 10) {
            const std::string err = run.err();
            const auto at = err.find(" bytes of it had gone out");
            ASSERT_NE(at, std::string::npos) << err;
            const auto from = err.rfind(' ', at - 1) + 1;
            const long long sent = std::stoll(err.substr(from, at - from));
            EXPECT_GT(sent, 0);
            EXPECT_LT(sent, wireBytes(image));
            EXPECT_TRUE(has(err, "exit status 10 (image read failed mid-transfer)")) << err;
            EXPECT_FALSE(has(err, "nothing was sent")) << err;
        }
    }
}

// A run in namespaces of its own (unshare, no privileges needed): its own view of /etc, and
// with ownNetwork a loopback network of its own. setup runs there first. Empty when the system
// allows no such namespace.
std::vector<std::string> inNamespaces(const std::string& setup, bool ownNetwork) {
    const std::string flags = ownNetwork ? "-rmn" : "-rm";
    const std::string probe = "unshare " + flags + " sh -c 'mount --bind /etc/hosts /etc/hosts" +
                              (ownNetwork ? " && ip link set lo up" : "") + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) return {};
    return {"/usr/bin/unshare", flags, "/bin/sh", "-c", setup + " && exec \"$@\"", "sh"};
}

// A name whose first address goes unanswered (as an IPv6 route that drops everything) and whose
// next one listens: the next is tried a moment later, within the connect's bound.
TEST(HeadlessNet, AnUnansweringAddressLeavesTimeForTheHostsNext) {
    flashmon::test::FakeServer v4;
    // [::1] on the same port, its queue of connections full: a connect there goes unanswered.
    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(v4.Port()));
    if (::bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(v6, 0) != 0) {
        ::close(v6);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, 1000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    const auto cleanup = [&] {
        for (const int fd : queued) ::close(fd);
        ::close(v6);
    };
    if (queued.size() == 8) {
        cleanup();
        FAIL() << "the IPv6 listener took every connection";
    }
    char tmpl[] = "/tmp/flashmon-hosts-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n::1 dual.test\n127.0.0.1 dual.test\n";
    const auto wrapper = inNamespaces("mount --bind " + dir + "/hosts /etc/hosts", false);
    if (wrapper.empty()) {
        cleanup();
        fs::remove_all(dir);
        GTEST_SKIP() << "unshare cannot make a mount namespace here";
    }
    Flashmon run;
    run.start({"--port", "socket://dual.test:" + std::to_string(v4.Port()), "--progress=lines",
               samplePath("sample.srec")},
              {}, 0, wrapper);
    const auto start = Clock::now();
    EXPECT_TRUE(waitForErr(run, "waiting for the boot loader's prompts", 10s)) << run.err();
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_TRUE(v4.Accept(1000));
    run.signal(SIGTERM);
    EXPECT_EQ(run.exitStatus(Clock::now() + 10s), 130) << run.err();
    cleanup();
    fs::remove_all(dir);
}

// A name server that never answers: the open gives up within its bound and says so, rather than
// waiting out the resolver's own time-outs.
TEST(HeadlessNet, ANameServerThatNeverAnswersIsWaitedForWithinTheBound) {
    char tmpl[] = "/tmp/flashmon-dns-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    std::ofstream(dir + "/nsswitch.conf") << "hosts: files dns\n";
    std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
    // In a loopback network of its own, a name server that takes the questions and says nothing.
    const auto wrapper = inNamespaces(
        "ip link set lo up && mount --bind " + dir + "/resolv.conf /etc/resolv.conf && mount --bind " + dir +
            "/nsswitch.conf /etc/nsswitch.conf && mount --bind " + dir + "/hosts /etc/hosts && { /usr/bin/python3 -c "
            "'import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind((\"127.0.0.1\",53)); "
            "time.sleep(60)' & sleep 0.5; }",
        true);
    if (wrapper.empty()) {
        fs::remove_all(dir);
        GTEST_SKIP() << "unshare cannot make mount and network namespaces here";
    }
    Flashmon run;
    const auto start = Clock::now();
    run.start({"--port", "socket://board.lab.test:4001", "--progress=lines", samplePath("sample.srec")}, {}, 0, wrapper);
    ASSERT_EQ(run.exitStatus(Clock::now() + 40s), 3) << run.err();
    EXPECT_LT(Clock::now() - start, 6s);
    EXPECT_TRUE(has(run.err(), "the name 'board.lab.test' could not be resolved within 3 seconds")) << run.err();
    fs::remove_all(dir);
}

// Options the port cannot carry out: a bad command line for this port (2), said before the
// board is touched, not a transfer that fails at its end or a reset that never happens.
TEST(HeadlessNet, OptionsThePortCannotCarryOutAreRefused) {
    struct Case {
        const char* what;
        const char* scheme;  // a server the test plays, saying nothing; nullptr: a boardsim pty
        std::string option;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases{
        {"raw TCP, hardware flow control", "socket", "--flow=rtscts",
         {"cannot do hardware flow control", "a raw TCP port (socket://)", "Choose --flow none or xonxoff"}},
        {"raw TCP, reset through DTR", "socket", "--reset-dtr", {"--reset-dtr: ", "a raw TCP port (socket://)"}},
        {"a server that never takes the COM port option, DTR", "rfc2217", "--reset-dtr",
         {"did not take the COM port option"}},
        {"a server that never tells the modem lines, hardware flow control", "rfc2217", "--flow=rtscts",
         {"did not report the modem lines"}},
        {"a pseudo-terminal, reset through DTR", nullptr, "--reset-dtr", {"--reset-dtr: ", "the device has none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flashmon::test::FakeServer server;
        BoardsimProcess board;
        std::string port = c.scheme ? server.Url(c.scheme) : std::string();
        if (!c.scheme) {
            board.start({"--countdown-ms", "60000"}, 20s);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            port = board.link();
        }
        Flashmon run;
        const auto start = Clock::now();
        run.start({"--port", port, "--progress=lines", "--timeout", "10", c.option, samplePath("sample.srec")});
        ASSERT_EQ(run.exitStatus(Clock::now() + 30s), 2) << run.err();
        EXPECT_LT(Clock::now() - start, 5s);
        for (const auto& said : c.said) EXPECT_TRUE(has(run.err(), said)) << said << " missing from:\n" << run.err();
        EXPECT_FALSE(has(run.err(), "waiting for the boot loader's prompts")) << run.err();
    }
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

namespace {

// The bytes boardsim says it took unpaced because it ran late.
std::int64_t bytesTakenUnpaced(const std::string& log) {
    std::int64_t sum = 0;
    std::istringstream in(log);
    std::string l;
    while (std::getline(in, l)) {
        const auto at = l.find("took ");
        if (at != std::string::npos && has(l, "bytes unpaced")) sum += std::stoll(l.substr(at + 5));
    }
    return sum;
}

}  // namespace

// On a pty the host's queue is always empty, so the count of bytes that left follows the line
// only if the far end holds the writer once its FIFO is full: never more than the line carried,
// what may wait on the board's side, and what boardsim says it took unpaced while it ran late.
TEST(Headless, ProgressOnAPacedLineFollowsTheLine) {
    BoardsimProcess board;
    board.start({"--erase-ms", "0", "--baud", "57600"}, 20s);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Flashmon run;
    run.start({"--port", board.link(), "--progress=json", samplePath("sample.srec")});
    ASSERT_EQ(run.exitStatus(Clock::now() + 120s), 0) << run.err();
    const double lineBytesPerSecond = 5760.0;  // 8N1: 10 bits a byte
    const std::int64_t unpaced = bytesTakenUnpaced(board.log());
    // What may wait on the board's side at any time: its read buffer, what came while it was
    // less than late, and the token backlog of a line that was busy.
    const double backlog = 8192.0;
    int checked = 0;
    for (const QJsonObject& o : jsonLines(run.err())) {
        if (o["stage"].toString() != "transfer" || o["percent"].toInt() < 10) continue;
        const double sent = static_cast<double>(o["sent"].toInteger());
        const double rate = o["bytes_per_s"].toDouble();
        // No rate yet in the first quarter second: a loaded machine that ran boardsim late may
        // have taken the first tenth by then.
        if (rate == 0.0) continue;
        const double seconds = sent / rate;
        EXPECT_LE(sent, lineBytesPerSecond * seconds * 1.05 + backlog + static_cast<double>(unpaced))
            << o["percent"].toInt() << "%: " << rate << " bytes/s after " << seconds << " s; unpaced " << unpaced;
        ++checked;
    }
    EXPECT_GE(checked, 60);
    EXPECT_TRUE(readFile(board.output()) == readFile(samplePath("sample.bin")));
}
