// The headless run's stop signals, in-process: a signal reaches the event loop by name, a reader
// that went away does not end the process meanwhile, and everything is as it was afterwards, so
// a second run in the same process starts clean.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <csignal>
#include <string>
#include <vector>

#include "StopSignals.h"

namespace flashmon {
namespace {

extern "C" void TheCallersHandler(int) {}

void (*Disposition(int Signal))(int) {
    struct sigaction now {};
    ::sigaction(Signal, nullptr, &now);
    return now.sa_handler;
}

TEST(StopSignals, ASignalReachesTheLoopByNameAndAllIsPutBackAfter) {
    int argc = 1;
    char name[] = "flashmon";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ::signal(SIGINT, TheCallersHandler);
    ::signal(SIGPIPE, SIG_DFL);
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        std::vector<std::string> told;
        {
            const TStopSignals stop(app, [&told](const char* Signal) { told.emplace_back(Signal); });
            EXPECT_FALSE(stop.Noted()) << "the last round's signal counts here";
            EXPECT_EQ(Disposition(SIGPIPE), SIG_IGN);
            ::raise(SIGPIPE);  // would end the process
            ::raise(sig);
            EXPECT_TRUE(stop.Noted()) << "noted before the loop runs, as while an open blocks";
            QElapsedTimer waited;
            waited.start();
            while (told.empty() && waited.elapsed() < 5000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        EXPECT_EQ(told, std::vector<std::string>{sig == SIGTERM ? "SIGTERM" : "SIGINT"});
        EXPECT_EQ(Disposition(SIGINT), TheCallersHandler);
        EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
        EXPECT_EQ(Disposition(SIGPIPE), SIG_DFL);
    }
    ::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace flashmon
