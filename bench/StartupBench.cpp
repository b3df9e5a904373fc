// Start-up: from starting the program to its window drawn on the screen with Com1 open (a pty),
// against a bare Qt Widgets program that shows an empty window of the same size. Both are started
// as processes, in pairs, the order alternating; each reports on FLASHMON_READY_FD once its window
// has first been drawn.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "BenchModes.h"
#include "BenchSupport.h"

extern char** environ;

namespace flashmon::bench {

namespace {

struct Started {
    double seconds = 0;
    double cpu = 0;  // user and system time of the program, to its end right after the report
    std::string report;  // the line the program wrote
};

// Starts Program in Folder and waits for its report; ends it then.
Started TimeStart(const std::string& Program, const std::filesystem::path& Folder, const char* Argument = nullptr) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) Fail("no pipe: " + std::string(std::strerror(errno)));
    const std::string output = (Folder / "program.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, Folder.c_str());
    std::vector<std::string> env{"FLASHMON_READY_FD=3"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "FLASHMON_READY_FD=", 18) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = Program;
    std::string argument = Argument != nullptr ? Argument : "";
    char* argv[] = {program.data(), Argument != nullptr ? argument.data() : nullptr, nullptr};

    pid_t pid = 0;
    const auto t0 = Clock::now();
    const int spawned = ::posix_spawn(&pid, Program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (spawned != 0) {
        ::close(ready[0]);
        Fail("could not start " + Program + ": " + std::strerror(spawned));
    }
    Started result;
    char text[64];
    ssize_t n = -1;
    pollfd watch{ready[0], POLLIN, 0};
    if (::poll(&watch, 1, 60000) == 1) n = ::read(ready[0], text, sizeof text - 1);
    result.seconds = SecondsSince(t0);
    ::close(ready[0]);
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage used{};
    ::wait4(pid, &status, 0, &used);
    result.cpu = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                 static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) * 1e-6;
    if (n <= 0) {
        std::ifstream said(output);
        std::stringstream all;
        all << said.rdbuf();
        Fail(Program + " did not report its window within 60 s; it printed: " + all.str());
    }
    result.report.assign(text, static_cast<std::size_t>(n));
    while (!result.report.empty() && result.report.back() == '\n') result.report.pop_back();
    return result;
}

}  // namespace

int RunStartup(const Options& Opts) {
    // Absolute: each program starts in a folder of its own.
    const std::string program = std::filesystem::absolute(Opts.Text("program", "")).string();
    const std::string bare = std::filesystem::absolute(Opts.Text("bare", "")).string();
    const long rounds = std::max(1L, Opts.Number("rounds", 10));
    const std::string label = Opts.Text("label", QGuiApplication::platformName().toStdString());
    if (Opts.Text("program", "").empty() || Opts.Text("bare", "").empty()) Fail("startup needs --program FLASHMON --bare BARE_WINDOW");

    Pty line{Pty::SlaveSide::OpenRaw};
    TempDeviceMap map(line.SlavePath());

    auto flashmon = [&] {
        const Started s = TimeStart(program, map.Folder());
        if (s.report != "ready open") Fail(program + " showed its window without Com1 open (\"" + s.report + "\")");
        return s;
    };
    auto plain = [&] { return TimeStart(bare, map.Folder()); };
    // Once each first, not counted: the libraries and fonts come from the disk only once.
    flashmon();
    plain();
    std::vector<double> ratios, ours, theirs, cpuRatios, ourCpu, theirCpu;
    for (long r = 0; r < rounds; ++r) {
        Started a, b;
        if (r % 2 == 0) a = flashmon(), b = plain();
        else b = plain(), a = flashmon();
        ours.push_back(a.seconds);
        theirs.push_back(b.seconds);
        ratios.push_back(a.seconds / b.seconds);
        ourCpu.push_back(a.cpu);
        theirCpu.push_back(b.cpu);
        cpuRatios.push_back(a.cpu / std::max(b.cpu, 1e-4));
    }
    // The same empty window with one line of text: how much of the difference is the fonts
    // (the font configuration read and the font files opened), which any window with text pays.
    std::vector<double> textWall, textCpu;
    for (long r = 0; r < std::min(rounds, 5L); ++r) {
        const Started s = TimeStart(bare, map.Folder(), "--text");
        textWall.push_back(s.seconds);
        textCpu.push_back(s.cpu);
    }
    char texted[256];
    std::snprintf(texted, sizeof texted, "the bare window with one line of text: median %.1f ms, CPU %.1f ms",
                  Percentile(textWall, 50) * 1e3, Percentile(textCpu, 50) * 1e3);
    Note(texted);
    // The processor time each took (to its end, just after the report): what the machine's load
    // does not stretch, and so where the time goes when the wall-clock pairs spread.
    char detail[256];
    std::snprintf(detail, sizeof detail,
                  "start-up CPU (user and system): flashmon median %.1f ms, bare window median %.1f ms, median ratio %.2f",
                  Percentile(ourCpu, 50) * 1e3, Percentile(theirCpu, 50) * 1e3, Percentile(cpuRatios, 50));
    Note(detail);
    char beside[256];
    std::snprintf(beside, sizeof beside,
                  "median of %ld paired rounds, from %.2f to %.2f; flashmon median %.1f ms (best %.1f), bare window median %.1f ms (best %.1f)",
                  rounds, Percentile(ratios, 0), Percentile(ratios, 100), Percentile(ours, 50) * 1e3,
                  Percentile(ours, 0) * 1e3, Percentile(theirs, 50) * 1e3, Percentile(theirs, 0) * 1e3);
    Figure("startup." + label, Percentile(ratios, 50), "", "<=", 1.3, beside);
    return 0;
}

}  // namespace flashmon::bench
