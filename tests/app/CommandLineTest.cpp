// The program's command line, run as a user runs it: the printing options with no display at
// all, bad input, a session log kept through a crash, and --save.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Pty.h"
#include "Until.h"

// Spawns the flashmon binary as a child process and judges it by its exit status, captured output,
// log file, saved settings and the line settings of a pty. Each test has its own temporary folder,
// which is the child's working folder and holds its configuration and output. Run suits
// invocations that end by themselves. For those that keep going, a test calls Start, polls a file
// with WaitFor until the expected text shows, then calls Stop. MakePty has to come before the
// Start that is given its path, and Out and Err name the files of the latest start only.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, so the polling tests can call this before
// flashmon has created its log.
std::string Slurp(const fs::path& File) {
    std::ifstream in(File, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at '\n' and drops it; a '\r' would stay in the line. Empty text gives no lines, and a
// last line without its '\n' still counts as one.
std::vector<std::string> Lines(const std::string& Text) {
    std::vector<std::string> lines;
    std::istringstream in(Text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives back what SleepUntil returns, so callers wrap it in ASSERT_TRUE and print the child's
// output if the condition never came true.
bool WaitFor(const std::function<bool()>& Done) {
    return flashmon::test::SleepUntil(Done, std::chrono::seconds(20), std::chrono::milliseconds(20));
}

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the real name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/flashmon-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "config" / "flashmon" / "dosdevices");
        fs::create_directories(dir_ / "runtime");
        // The XDG rules want the runtime folder open to its owner alone. Setting the mode here
        // gives 0700 whatever the umask was.
        fs::permissions(dir_ / "runtime", fs::perms::owner_all);
        // Com1 names a device that is not there: a plain start cannot find a real port.
        fs::create_symlink("/dev/flashmon-absent", dir_ / "config" / "flashmon" / "dosdevices" / "com1");
    }
    void TearDown() override {
        for (pid_t pid : running_) Stop(pid);
        fs::remove_all(dir_);
    }

    // The environment of a session with no display: DISPLAY, WAYLAND_DISPLAY and
    // QT_QPA_PLATFORM gone, the config in the test's folder; plus Extra.
    std::vector<std::string> Environment(const std::vector<std::string>& Extra) const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // The name is what stands before the first '=': "DISPLAY=:0" gives "DISPLAY".
            // Comparing whole names keeps a variable that merely starts with one of these.
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" ||
                name == "XDG_CONFIG_HOME" || name == "XDG_RUNTIME_DIR")
                continue;
            env.push_back(entry);
        }
        // The inherited XDG entries were skipped above, so these are the only ones the child sees;
        // with a duplicate, the one found first could point at the user's real configuration.
        env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
        env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "runtime").string());
        // Extra may bring back a name dropped above, as the window tests do with
        // QT_QPA_PLATFORM=offscreen.
        env.insert(env.end(), Extra.begin(), Extra.end());
        return env;
    }

    // Starts flashmon in the test's folder with Args; its output goes to out.N and err.N.
    pid_t Start(const std::vector<std::string>& Args, const std::vector<std::string>& Extra = {}) {
        // Counted before Out() and Err() are used below, so this start gets files of its own and
        // the caller reads the same names afterwards.
        ++runs_;
        std::vector<std::string> argv = {FLASHMON_BINARY};
        argv.insert(argv.end(), Args.begin(), Args.end());
        std::vector<char*> av;
        // The pointers lead into the strings of argv, so argv must neither change nor go away
        // before the spawn. The same holds for env and ev below.
        for (std::string& a : argv) av.push_back(a.data());
        // posix_spawn finds the end of both arrays by a null pointer; without it, it would read
        // past them.
        av.push_back(nullptr);
        std::vector<std::string> env = Environment(Extra);
        std::vector<char*> ev;
        for (std::string& e : env) ev.push_back(e.data());
        ev.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Opened in the child, as its descriptors 1 and 2. The path is absolute, since dir_ lies
        // under /tmp, so the change of folder does not matter to it.
        posix_spawn_file_actions_addopen(&actions, 1, Out().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, Err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string cwd = dir_.string();
        pid_t pid = -1;
        // posix_spawn has no working folder before glibc 2.29's addchdir; change and come back.
        const fs::path before = fs::current_path();
        // The child inherits the folder current at the spawn, which lets tests pass names such as
        // board.log. The folder belongs to the whole test process, so it is put back right after,
        // before any check can leave the function.
        fs::current_path(cwd);
        // Takes av[0] as a path, with no search of PATH, and returns the error number itself
        // instead of setting errno.
        const int r = posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data());
        fs::current_path(before);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(r, 0);
        running_.push_back(pid);
        return pid;
    }
    // Runs flashmon to its end; its exit status.
    int Run(const std::vector<std::string>& Args) {
        const pid_t pid = Start(Args);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Start put this pid last and nothing was started since, so the last entry is the one just
        // reaped. It has to go, as the system may give the number to another process.
        running_.pop_back();
        // A death by signal becomes 128 plus its number, as in a shell: SIGSEGV, 11, gives 139,
        // which none of the expected statuses equals.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Kills a running flashmon as a crash would.
    void Stop(pid_t Pid) {
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, nullptr, 0);
        running_.erase(std::remove(running_.begin(), running_.end(), Pid), running_.end());
    }
    std::string Out() const { return (dir_ / ("out." + std::to_string(runs_))).string(); }
    std::string Err() const { return (dir_ / ("err." + std::to_string(runs_))).string(); }

    // A pty whose slave flashmon opens; the test writes the board's side.
    std::string MakePty() {
        // emplace destroys the pty of an earlier call first, so a test has one board at a time and
        // the earlier path is no longer to be used.
        board_.emplace(flashmon::test::Pty::SlaveSide::Closed);
        return board_->SlavePath();
    }
    // Loops because a write may take only part of a large burst. A failed ASSERT_GT leaves just
    // this helper; the calling test is marked failed but goes on.
    void SendFromBoard(const std::string& Bytes) {
        std::size_t done = 0;
        while (done < Bytes.size()) {
            const ssize_t n = ::write(board_->Master(), Bytes.data() + done, Bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
    }

    fs::path dir_;
    // Number of starts so far in this test. The first start writes out.1 and err.1.
    int runs_ = 0;
    // Empty until MakePty is called; SendFromBoard and the termios check dereference it without
    // asking.
    std::optional<flashmon::test::Pty> board_;
    // Children not yet reaped: Start adds a pid, Run and Stop take it out.
    std::vector<pid_t> running_;
};

TEST_F(CommandLineTest, HelpVersionAndListPortsNeedNoDisplay) {
    for (const char* option : {"--help", "-h", "--help-all"}) {
        EXPECT_EQ(Run({option}), 0) << option << ": " << Slurp(Err());
        const std::string help = Slurp(Out());
        for (const char* wanted : {"--port <DEVICE>", "--baud <RATE>", "--framing <FRAMING>", "--flow <FLOW>", "--log <FILE>", "--timestamps", "--save", "--list-ports", "[IMAGE]"}) {
            EXPECT_NE(help.find(wanted), std::string::npos) << option << ": " << wanted << " missing from:\n" << help;
        }
        // Nothing is promised that is not printed: the window takes no toolkit options, so
        // neither --help nor --help-all may offer them.
        EXPECT_FALSE(std::regex_search(help, std::regex("Qt[a-z ]* options"))) << option << ":\n" << help;
    }

    EXPECT_EQ(Run({"--version"}), 0) << Slurp(Err());
    // regex_match has to cover the whole output, so "flashmon 1.2\n" and "flashmon 1.2.3\n" pass,
    // while an extra line or a missing newline fails.
    EXPECT_TRUE(std::regex_match(Slurp(Out()), std::regex("flashmon \\d+\\.\\d+(\\.\\d+)?\n"))) << Slurp(Out());

    EXPECT_EQ(Run({"--list-ports"}), 0) << Slurp(Err());
    const std::vector<std::string> ports = Lines(Slurp(Out()));
    for (const std::string& port : ports) {
        // rfind with position 0 can match at the start only, which makes it a prefix test.
        EXPECT_EQ(port.rfind("/dev/", 0), 0u) << port;
    }
    // The machine running the test may or may not have serial ports. Both outcomes pass with exit
    // status 0, but an empty list has to be explained on standard error.
    if (ports.empty()) {
        EXPECT_EQ(Slurp(Err()), "flashmon: no serial ports found\n");
    }
    // None of the runs above may have left a settings file behind.
    EXPECT_FALSE(fs::exists(dir_ / "config" / "flashmon" / "flashmon.conf"));
}

TEST_F(CommandLineTest, BadInputSaysWhatToDoAndStartsNothing) {
    struct Case {
        std::vector<std::string> Args;
        std::string Said;
    } cases[] = {
        {{"--bogus"}, "flashmon: Unknown option 'bogus'.\nTry 'flashmon --help' for the options.\n"},
        {{"--port"}, "flashmon: Missing value after '--port'.\nTry 'flashmon --help' for the options.\n"},
        {{"--port", ""}, "flashmon: --port needs a device, such as /dev/ttyUSB0 or COM7\nTry 'flashmon --help' for the options.\n"},
        {{"a.hex", "b.hex"}, "flashmon: one IMAGE at most; got 2\nTry 'flashmon --help' for the options.\n"},
        {{"--timestamps"}, "flashmon: --timestamps needs --log FILE\nTry 'flashmon --help' for the options.\n"},
        {{"--timeout", "5"}, "flashmon: --timeout goes with --headless\nTry 'flashmon --help' for the options.\n"},
        {{"--headless", "--timeout", "0"},
         "flashmon: --timeout needs a whole number of seconds above 0, such as --timeout 30\n"
         "Try 'flashmon --help' for the options.\n"},
        {{"--headless", "--progress=xml"},
         "flashmon: --progress is bar, lines or json; got 'xml'\nTry 'flashmon --help' for the options.\n"},
        {{"--headless", "--reset-command", ""},
         "flashmon: --reset-command needs a command, such as --reset-command 'relay-ctl board1 cycle'\n"
         "Try 'flashmon --help' for the options.\n"},
        {{"--reset-command", "true"}, "flashmon: --reset-command goes with --headless\nTry 'flashmon --help' for the options.\n"},
        {{"--headless", "--reset-timeout", "5"},
         "flashmon: --reset-timeout goes with --reset-command\nTry 'flashmon --help' for the options.\n"},
        {{"--headless", "--reset-command", "true", "--reset-timeout", "0"},
         "flashmon: --reset-timeout needs a whole number of seconds above 0, such as --reset-timeout 60\n"
         "Try 'flashmon --help' for the options.\n"},
        {{"--baud", "fast"},
         "flashmon: --baud needs a rate in bits per second, a whole number above 0 such as 115200; got 'fast'\n"
         "Try 'flashmon --help' for the options.\n"},
        {{"--headless", "--baud", "0"},
         "flashmon: --baud needs a rate in bits per second, a whole number above 0 such as 115200; got '0'\n"
         "Try 'flashmon --help' for the options.\n"},
        {{"--baud", "99999999999"},
         "flashmon: --baud needs a rate in bits per second, a whole number above 0 such as 115200; got '99999999999'\n"
         "Try 'flashmon --help' for the options.\n"},
        {{"--framing", "9N1"},
         "flashmon: --framing is data bits 5-8, parity N, O, E, M or S, and stop bits 1, 1.5 or 2, such as 8N1 or "
         "7E1; got '9N1'\nTry 'flashmon --help' for the options.\n"},
        {{"--headless", "--framing", "8X1"},
         "flashmon: --framing is data bits 5-8, parity N, O, E, M or S, and stop bits 1, 1.5 or 2, such as 8N1 or "
         "7E1; got '8X1'\nTry 'flashmon --help' for the options.\n"},
        {{"--framing", "8N3"},
         "flashmon: --framing is data bits 5-8, parity N, O, E, M or S, and stop bits 1, 1.5 or 2, such as 8N1 or "
         "7E1; got '8N3'\nTry 'flashmon --help' for the options.\n"},
        {{"--framing", "8N1x"},
         "flashmon: --framing is data bits 5-8, parity N, O, E, M or S, and stop bits 1, 1.5 or 2, such as 8N1 or "
         "7E1; got '8N1x'\nTry 'flashmon --help' for the options.\n"},
        {{"--flow", "hardware"},
         "flashmon: --flow is none, rtscts or xonxoff; got 'hardware'\nTry 'flashmon --help' for the options.\n"},
        {{"--headless", "--save"},
         "flashmon: --save is for the window; a headless run remembers nothing\n"
         "Try 'flashmon --help' for the options.\n"},
        {{"--log", "/flashmon-no-such-folder/board.log"},
         "flashmon: cannot open the log /flashmon-no-such-folder/board.log: No such file or directory\n"
         "Name a file in a folder you can write to.\n"},
        // A FIFO nothing reads would hold the start-up, unsaid.
        {{"--log", "board.fifo"},
         "flashmon: cannot open the log board.fifo: it is a pipe (FIFO) that nothing reads yet; start its reader "
         "first\nName a file in a folder you can write to.\n"},
        // A station's boards are all flashed as its file says: nothing else is taken beside it.
        {{"--station", "--port", "/dev/ttyUSB0", "line.station"},
         "flashmon: --station takes the station file only; set --port's choice in the station file\n"
         "Try 'flashmon --help' for the options.\n"},
        {{"--station", "a.station", "b.station"},
         "flashmon: --station takes one station file; got 2\nTry 'flashmon --help' for the options.\n"},
        {{"--station"},
         "flashmon: the station file flashmon.station does not exist. Name a station file, such as line1.station.\n"},
        {{"--headless", "--log", "board.fifo"},
         "flashmon: cannot open the log board.fifo: it is a pipe (FIFO) that nothing reads yet; start its reader "
         "first. Name a file in a folder you can write to.\n"},
    };
    // Made once for both board.fifo cases. Nothing opens its reading end, and the relative name in
    // Args resolves here because Start runs the child in dir_.
    ASSERT_EQ(::mkfifo((dir_ / "board.fifo").c_str(), 0600), 0);
    for (const Case& c : cases) {
        // Needs at least one argument in each case; an empty Args would make front() undefined.
        SCOPED_TRACE(c.Args.front());
        // Run waits with no limit of its own, so an input that was accepted by mistake could show
        // as a hanging test instead of a wrong status.
        EXPECT_EQ(Run(c.Args), 2);
        EXPECT_EQ(Slurp(Err()), c.Said);
        EXPECT_EQ(Slurp(Out()), "");
    }
}

TEST_F(CommandLineTest, TheLogKeepsEveryLineThroughACrash) {
    const std::string port = MakePty();
    const fs::path log = dir_ / "board.log";
    const pid_t pid = Start({"--port", port, "--log", "board.log", "--timestamps"}, {"QT_QPA_PLATFORM=offscreen"});
    // The log must show the connection before the board sends anything; the checks below also
    // count on this being its first line.
    ASSERT_TRUE(WaitFor([&] { return Slurp(log).find("[flashmon] connected to " + port) != std::string::npos; }))
        << Slurp(Err());
    std::string burst;
    std::vector<std::string> sent;
    for (int i = 0; i < 700; ++i) {
        sent.push_back("U-Boot line " + std::to_string(i));
        burst += sent.back() + "\r\n";
    }
    // The 700 lines come to 11790 bytes with their line ends, so the burst may well need more than
    // one write.
    SendFromBoard(burst);
    // 700 lines sent plus the connection line make 701.
    ASSERT_TRUE(WaitFor([&] { return Lines(Slurp(log)).size() >= sent.size() + 1; })) << Slurp(log).size();
    Stop(pid);  // killed: whatever reached the log stays there

    const std::vector<std::string> lines = Lines(Slurp(log));
    ASSERT_EQ(lines.size(), sent.size() + 1);
    // A stamp such as "2024-01-02 03:04:05.678 " is 24 characters with its closing space, so the
    // text compared below starts at index 24.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, stamp)) << lines[i];
        EXPECT_EQ(lines[i].substr(m.length()), i == 0 ? "[flashmon] connected to " + port : sent[i - 1]);
    }
    // Nothing is remembered without --save.
    EXPECT_FALSE(fs::exists(dir_ / "config" / "flashmon" / "flashmon.conf"));
}

TEST_F(CommandLineTest, SaveRemembersThePortAndTheLogOnlyWhenAsked) {
    const std::string port = MakePty();
    const fs::path log = dir_ / "board.log";
    auto connections = [&] {
        std::size_t n = 0;
        // Adds 1 for each line that equals the text exactly, which works because these runs log
        // without --timestamps.
        for (const std::string& line : Lines(Slurp(log))) n += line == "[flashmon] connected to " + port;
        return n;
    };
    pid_t pid = Start({"--save", "--port", port, "--log", "board.log"}, {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(WaitFor([&] { return connections() == 1; })) << Slurp(Err());
    Stop(pid);
    // Read after the kill, so the port must have been saved by the time the connection was logged,
    // not at an orderly exit.
    const std::string settings = Slurp(dir_ / "config" / "flashmon" / "flashmon.conf");
    EXPECT_NE(settings.find("port=" + port), std::string::npos) << settings;

    // --save alone: the remembered port and log.
    pid = Start({"--save"}, {"QT_QPA_PLATFORM=offscreen"});
    // A count of 2 shows more than the remembered port: the second run also found the remembered
    // log and appended to it, keeping the first run's line.
    ASSERT_TRUE(WaitFor([&] { return connections() == 2; })) << Slurp(Err());
    Stop(pid);

    // No option: Com1, exactly as designed, with the reason it cannot be opened.
    pid = Start({}, {"QT_QPA_PLATFORM=offscreen"});
    // Names the whole chain, from Com1 through the link that SetUp made to its missing target.
    const std::string said = "flashmon: Error: could not connect: Com1 (mapped to " +
                             (dir_ / "config/flashmon/dosdevices/com1").string() +
                             " -> /dev/flashmon-absent) does not exist.";
    ASSERT_TRUE(WaitFor([&] { return Slurp(Err()).find(said) != std::string::npos; })) << Slurp(Err());
    Stop(pid);
    // The start without options must not have connected through the remembered port and log.
    EXPECT_EQ(connections(), 2u);
    // The settings have to be the same byte for byte after the later runs, the failed connection
    // included.
    EXPECT_EQ(Slurp(dir_ / "config" / "flashmon" / "flashmon.conf"), settings);
}

TEST_F(CommandLineTest, BaudFramingAndFlowReachThePortInTheWindowAndHeadless) {
    struct Case {
        std::vector<std::string> Args;
        speed_t Speed;      // read back from the pty
        bool RtsCts;
        bool XonXoff;
        std::string Traced;  // the control block the device took, as FLASHMON_TRACE writes it
    } cases[] = {
        {{}, B57600, false, false, "57600 8N1 "},
        {{"--baud", "115200", "--framing", "7E1", "--flow", "rtscts"}, B115200, true, false, "115200 7E1 "},
        {{"--baud", "921600", "--framing", "5n1.5", "--flow", "xonxoff"}, B921600, false, true, "921600 5N1.5 "},
        {{"--headless", "--baud", "230400", "--framing", "8O2", "board.hex"}, B230400, false, false, "230400 8O2 "},
        {{"--headless", "--baud", "9600", "--flow", "rtscts", "board.hex"}, B9600, true, false, "9600 8N1 "},
    };
    // The headless run opens the port only for an image it can send.
    std::ofstream(dir_ / "board.hex") << ":00000001FF\n";
    for (const Case& c : cases) {
        // A new pty for each case, so settings left by the case before cannot make this one pass.
        const std::string port = MakePty();
        std::vector<std::string> args = {"--port", port};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const pid_t pid = Start(args, {"QT_QPA_PLATFORM=offscreen", "FLASHMON_TRACE=1"});
        // The comma before and the space after the traced text keep a rate or framing from
        // matching as part of a longer one, and [^\n]* keeps the match within one trace line.
        const std::regex taken("SetCommState\\([^\n]*, " + c.Traced + "[^\n]*\\) = TRUE");
        // Waiting for the traced call to succeed makes sure the settings are in place before
        // tcgetattr reads them.
        ASSERT_TRUE(WaitFor([&] { return std::regex_search(Slurp(Err()), taken); })) << Slurp(Err());
        // The master side reads the slave's settings.
        termios t {};
        ASSERT_EQ(::tcgetattr(board_->Master(), &t), 0);
        EXPECT_EQ(::cfgetospeed(&t), c.Speed);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.RtsCts);
        // xonxoff has to switch on both directions: IXON obeys the board's XOFF, IXOFF sends our
        // own.
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.XonXoff);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.XonXoff);
        Stop(pid);
    }
}

}  // namespace
