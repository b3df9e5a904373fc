// flashmon_bench MODE [--option value]...: one measurement of the program against a baseline
// taken in the same run; prints its figure lines on standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Application.h"
#include "BenchModes.h"
#include "BenchSupport.h"

int main(int argc, char** argv) {
    using namespace flashmon::bench;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (argc < 2) {
        std::fputs("usage: flashmon_bench unthrottled|paced|barewrites|console|latency|memory|network|startup [--option value]...\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    int qtArgc = 1;
    flashmon::TApplication application(qtArgc, argv, ApplicationDialogs());
    application.setQuitOnLastWindowClosed(false);
    const Options options(argc, argv, 2);
    if (mode == "unthrottled") return RunUnthrottled(options);
    if (mode == "paced") return RunPaced(options);
    if (mode == "barewrites") return RunBareWrites(options);
    if (mode == "console") return RunConsole(options);
    if (mode == "latency") return RunLatency(options);
    if (mode == "memory") return RunMemory(options);
    if (mode == "network") return RunNetwork(options);
    if (mode == "startup") return RunStartup(options);
    Fail("unknown mode: " + mode);
}
