#include "StopSignals.h"

#include <QObject>
#include <csignal>

#ifndef _WIN32
#include <QSocketNotifier>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace flashmon {

namespace {

// Set by the handler, read by the loop, cleared as a run takes the signals: one run holds them
// at a time.
volatile std::sig_atomic_t gStopSignal = 0;

#ifndef _WIN32
int gSignalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int Signal) {
    const int saved = errno;
    gStopSignal = Signal;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}
#endif

}  // namespace

#ifndef _WIN32

struct TStopSignals::TState {
    std::unique_ptr<QSocketNotifier> Notifier;
    struct sigaction Before[3] {};  // SIGINT, SIGTERM, SIGPIPE as they were
};

namespace {
constexpr int kHeld[] = {SIGINT, SIGTERM, SIGPIPE};
}

TStopSignals::TStopSignals(QObject& Context, std::function<void(const char* Signal)> OnStop)
    : FState(std::make_unique<TState>()) {
    gStopSignal = 0;  // a signal that ended an earlier run in this process is that run's
    if (::pipe(gSignalPipe) == 0) {
        for (const int fd : gSignalPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
    }
    FState->Notifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(FState->Notifier.get(), &QSocketNotifier::activated, &Context, [this, OnStop = std::move(OnStop)] {
        char byte;
        [[maybe_unused]] const auto n = ::read(gSignalPipe[0], &byte, 1);
        OnStop(NotedName());
    });
    struct sigaction stop {}, ignore {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(kHeld[i], kHeld[i] == SIGPIPE ? &ignore : &stop, &FState->Before[i]);
}

TStopSignals::~TStopSignals() {
    for (int i = 0; i < 3; ++i) ::sigaction(kHeld[i], &FState->Before[i], nullptr);
    // The notifier goes before the descriptor it watches.
    FState->Notifier.reset();
    for (int& fd : gSignalPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

#else

struct TStopSignals::TState {};

TStopSignals::TStopSignals(QObject&, std::function<void(const char*)>) : FState(std::make_unique<TState>()) {
    gStopSignal = 0;
}

TStopSignals::~TStopSignals() = default;

#endif

bool TStopSignals::Noted() const { return gStopSignal != 0; }

const char* TStopSignals::NotedName() const { return gStopSignal == SIGTERM ? "SIGTERM" : "SIGINT"; }

}  // namespace flashmon
