/*
 * Runs one Windows test under Wine as a child process and plays the other end of its serial line
 * through a pty. The constructor makes the pty and points COM1 at it before it forks, so the port
 * is there when the program opens it. Play then walks the script: it receives each cue, checks the
 * line, and replies through the master side. FChild and FStatus tie the rest together: Running
 * reaps the child, and Finish turns the stored status into a test result.
 */
#include "WindowsCase.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace flashmon::wintest {
namespace {

std::string Env(const char* Name) {
    const char* v = std::getenv(Name);
    if (!v || !*v) throw std::runtime_error(std::string(Name) + " is not set (run tests/windows/run.sh)");
    return v;
}

// The message is taken from errno, so call this directly after the system call it checks.
void Check(bool Ok, const std::string& What) {
    if (!Ok) throw std::runtime_error(What + ": " + std::strerror(errno));
}

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and never goes negative: with 0.6 ms left it gives 0, which
// callers take as time up.
int MsLeft(Clock::time_point Deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

WindowsCase::WindowsCase(const std::string& Program, const std::string& Test) : FName(Test) {
    const std::string bin = Env("FLASHMON_WIN_BIN");
    const std::string preload = Env("FLASHMON_PTYMODEM");
    const std::string logs = Env("FLASHMON_WIN_LOGS");
    Plug();

    FOutputPath = logs + "/" + Test + ".out";
    const std::string winelog = logs + "/wine.log";
    const std::string program = bin + "/" + Program;
    const std::string filter = "--gtest_filter=" + Test;

    // The environment and arguments are built before the fork, so the child has only to open its
    // files and exec. The fixture goes in front of any libraries already preloaded, joined by a
    // colon.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 11) != "LD_PRELOAD=") env.emplace_back(*e);
    const char* old = std::getenv("LD_PRELOAD");
    env.push_back("LD_PRELOAD=" + preload + (old && *old ? std::string(":") + old : ""));
    std::vector<char*> envp;
    // These pointers lead into env's strings, so env must not change from here to the exec.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string wine = "wine";
    std::vector<char*> argv{wine.data(), const_cast<char*>(program.c_str()),
                            const_cast<char*>(filter.c_str()), nullptr};

    std::fflush(nullptr);
    FChild = ::fork();
    Check(FChild >= 0, "fork");
    if (FChild == 0) {
        // Wine's services keep the starter's descriptors: give them files, never a pipe.
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(FOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(winelog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Exit codes 126 (no files) and 127 (wine not started) reach Finish like a failing test's
        // code.
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execvpe("wine", argv.data(), envp.data());
        ::_exit(127);
    }
}

void WindowsCase::Plug() {
    const std::string link = Env("FLASHMON_COM1_LINK");
    // Close-on-exec keeps both descriptors out of the Wine process. A master inherited there would
    // stay open after Unplug, and the slave would see no hang-up.
    FMaster = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(FMaster >= 0, "open /dev/ptmx");
    Check(::grantpt(FMaster) == 0 && ::unlockpt(FMaster) == 0, "unlock pty");
    const std::string slave = ::ptsname(FMaster);
    FSlave = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    Check(FSlave >= 0, "open " + slave);
    // Raw mode, since a new pty echoes input and translates line ends, which would alter the test
    // data.
    termios raw{};
    Check(::tcgetattr(FSlave, &raw) == 0, "tcgetattr");
    ::cfmakeraw(&raw);
    Check(::tcsetattr(FSlave, TCSANOW, &raw) == 0, "tcsetattr");

    // Repoint COM1 in one step, so a Wine process never sees the link missing.
    const std::string tmp = link + ".new";
    ::unlink(tmp.c_str());
    Check(::symlink(slave.c_str(), tmp.c_str()) == 0, "symlink " + tmp);
    Check(::rename(tmp.c_str(), link.c_str()) == 0, "rename " + tmp);
}

void WindowsCase::Unplug() {
    if (FSlave >= 0) ::close(FSlave);
    if (FMaster >= 0) ::close(FMaster);
    // Cleared so that the destructor does not close the numbers again, by when they may belong to
    // other files.
    FSlave = FMaster = -1;
}

WindowsCase::~WindowsCase() {
    // True only when Finish was not reached, as when Play returns early on a wrong cue or an
    // exception passes through.
    if (Running()) {
        // The Linux side gave up first; show where the Windows side stood.
        Kill();
        ADD_FAILURE() << "Windows case " << FName << " was still running; its output:\n"
                      << Output();
    }
    if (FSlave >= 0) ::close(FSlave);
    if (FMaster >= 0) ::close(FMaster);
}

void WindowsCase::Send(std::string_view Bytes) {
    while (!Bytes.empty()) {
        // A write may take only part of the data, so the loop goes on from the first byte not
        // taken.
        ssize_t n = ::write(FMaster, Bytes.data(), Bytes.size());
        if (n < 0 && errno == EINTR) continue;
        Check(n > 0, "write to the pty master");
        Bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string WindowsCase::Receive(std::size_t Size, int TimeoutMs) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    char buf[4096];
    while (got.size() < Size) {
        pollfd p{FMaster, POLLIN, 0};
        // Waits at most 100 ms at a time, so the end of the Windows program is noticed long before
        // the full timeout.
        int r = ::poll(&p, 1, std::min(MsLeft(deadline), 100));
        if (r < 0 && errno == EINTR) continue;
        Check(r >= 0, "poll");
        // Nothing more will come once the time is up or the Windows side has ended.
        if (r == 0 && (MsLeft(deadline) == 0 || !Running())) break;
        if (r == 0) continue;
        // Never reads past Size: with 4096 of 5000 bytes in hand it asks for 904. What follows
        // stays queued for Quiet or the next Receive.
        ssize_t n = ::read(FMaster, buf, std::min(sizeof buf, Size - got.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        Check(n > 0, "read from the pty master");
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool WindowsCase::Quiet(int QuietMs) {
    pollfd p{FMaster, POLLIN, 0};
    // Zero means the time ran out with no event. A waiting byte is not consumed, and a hang-up or
    // an error counts as not quiet.
    return ::poll(&p, 1, QuietMs) == 0;
}

void WindowsCase::EchoUntilExit(int TimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    char buf[4096];
    while (Running() && MsLeft(deadline) > 0) {
        pollfd p{FMaster, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(FMaster, buf, sizeof buf);
        if (n > 0) Send(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

termios WindowsCase::LineSettings() const {
    termios t{};
    // Both sides of a pty share one set of line settings, so this descriptor shows what was set
    // through Wine's.
    if (::tcgetattr(FSlave, &t) != 0) throw std::runtime_error("tcgetattr on the slave");
    return t;
}

bool WindowsCase::Running() {
    if (FChild < 0) return false;
    // The call that first sees the child ended also reaps it and fills FStatus. Finish can
    // therefore still read the status when Receive was the one to notice.
    pid_t r = ::waitpid(FChild, &FStatus, WNOHANG);
    if (r == 0) return true;
    FChild = -1;
    return false;
}

// Call only after Running returned true: with FChild at -1, kill would signal every process it is
// allowed to.
void WindowsCase::Kill() {
    ::kill(FChild, SIGKILL);
    ::waitpid(FChild, &FStatus, 0);
    FChild = -1;
}

std::string WindowsCase::Output() const {
    std::ifstream in(FOutputPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int WindowsCase::Finish(int TimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    bool killed = false;
    while (Running()) {
        if (MsLeft(deadline) == 0) {
            Kill();
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A death by signal is given the shell's way: signal 11 becomes 139. The -1 marks a child
    // killed here for running over time.
    int code = killed ? -1
               : WIFEXITED(FStatus) ? WEXITSTATUS(FStatus)
                                    : 128 + WTERMSIG(FStatus);
    if (code != 0) {
        ADD_FAILURE() << "Windows case " << FName
                      << (killed ? " did not end in time and was killed" : " failed")
                      << " (exit " << code << "; Wine's own messages are in wine.log beside"
                      << " this output); its output:\n"
                      << Output();
    } else if (Output().find("[  PASSED  ] 1 test.") == std::string::npos) {
        // A script whose name matches no Windows test would otherwise pass unplayed.
        ADD_FAILURE() << "Windows case " << FName << " did not run one test; its output:\n"
                      << Output();
    }
    return code;
}

namespace {

// A rate used in a new script needs its case here, or the check throws.
speed_t SpeedCode(std::uint32_t Rate) {
    switch (Rate) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    }
    throw std::runtime_error("no speed code for " + std::to_string(Rate) + " bps");
}

bool LineIs(const termios& T, const Line& Want) {
    const speed_t speed = SpeedCode(Want.rate);
    bool ok = cfgetospeed(&T) == speed && cfgetispeed(&T) == speed &&
              (T.c_cflag & CSIZE) == CS8 && (T.c_cflag & PARENB) == 0 &&
              ((T.c_cflag & CSTOPB) != 0) == Want.twoStopBits;
    // Flow::None demands that all three flags be off, and XonXoff needs both IXON and IXOFF. An
    // unset flow leaves them unchecked.
    if (Want.flow) {
        ok = ok && (T.c_iflag & (IXON | IXOFF)) == (*Want.flow == Flow::XonXoff ? IXON | IXOFF : 0u) &&
             (T.c_cflag & CRTSCTS) == (*Want.flow == Flow::RtsCts ? CRTSCTS : 0u);
    }
    EXPECT_TRUE(ok) << "speed code " << cfgetospeed(&T) << std::oct << ", cflag 0" << T.c_cflag
                    << ", iflag 0" << T.c_iflag;
    return ok;
}

// Short data in full; long data by its size and where it first differs.
std::string Differs(const std::string& Got, const std::string& Want) {
    if (Want.size() <= 32) return "expected \"" + Want + "\", got \"" + Got + "\"";
    // The four-iterator form stops at the shorter string: if 1000 correct bytes came of 102400,
    // the difference is at byte 1000.
    const auto at = std::mismatch(Got.begin(), Got.end(), Want.begin(), Want.end()).first - Got.begin();
    return "expected " + std::to_string(Want.size()) + " bytes, got " + std::to_string(Got.size()) +
           ", first difference at byte " + std::to_string(at);
}

}  // namespace

void Play(const std::string& Program, const Script& Script) {
    WindowsCase win(Program, Script.test);
    // A failed check in a step without a verdict is carried on: if a byte breaks the quiet time of
    // kBeforeXoff, kNak goes out with kReleasedByXon.
    bool ok = true;  // every check since the last verdict held
    for (const Step& step : Script.steps) {
        SCOPED_TRACE(testing::Message() << "step \"" << step.name << "\"");
        if (step.holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.holdMs));
        if (!step.cue.empty()) {
            const std::string heard = win.Receive(step.cue.size(), step.timeoutMs);
            // The two sides no longer agree on where they are: nothing after this can hold.
            // The Windows side is stopped and its output shown as the case ends.
            if (heard != step.cue) {
                ADD_FAILURE() << Differs(heard, step.cue);
                return;
            }
        }
        if (step.quietMs > 0) {
            const bool quiet = win.Quiet(step.quietMs);
            EXPECT_TRUE(quiet) << "a byte came while the line was to stay quiet";
            ok = ok && quiet;
        }
        // LineIs stands before the && so that it runs, and reports its own mismatch, even when an
        // earlier check has failed.
        if (step.line) ok = LineIs(win.LineSettings(), *step.line) && ok;
        if (!step.reply.empty()) win.Send(step.reply);
        if (step.verdict) {
            win.Send(std::string(1, ok ? kAck : kNak));
            ok = true;
        }
        if (step.unplug) win.Unplug();
        if (step.replugAfterMs) {
            // Until Replug, the COM1 link still names the closed pty.
            std::this_thread::sleep_for(std::chrono::milliseconds(*step.replugAfterMs));
            win.Replug();
        }
    }
    win.Finish();
}

}  // namespace flashmon::wintest
