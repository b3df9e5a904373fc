// What stops a headless run from outside: SIGINT and SIGTERM end it cleanly (the port closed
// first, exit status 130), and a reader of its output that goes away (SIGPIPE) does not end it.
#pragma once

#include <functional>
#include <memory>

class QObject;

namespace flashmon {

// Held for the part of the run that has the board's port. A signal handler may do next to
// nothing: it notes the signal and writes one byte to a pipe, and the event loop that watches the
// pipe calls OnStop. SIGPIPE is ignored meanwhile: a write to a reader that has gone fails with
// EPIPE instead, and TOutput stops writing to that stream. Everything is put back as it was
// when this goes, so a process may run again. On Windows nothing is installed.
class TStopSignals {
public:
    // OnStop runs in the event loop of Context's thread, once for each signal, with its name.
    TStopSignals(QObject& Context, std::function<void(const char* Signal)> OnStop);
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // A stop signal came since this was made (it may not have reached the loop yet: an open
    // that blocks keeps the loop from running).
    bool Noted() const;
    // "SIGTERM" or "SIGINT": which came last.
    const char* NotedName() const;

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

}  // namespace flashmon
