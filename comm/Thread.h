// A small thread class and the process-wide hand-over of calls to the main thread.
//
// A worker calls Synchronize(method): the call is queued, the host is woken through the wake
// hook, and the worker blocks until the main thread has run the call in CheckSynchronize().
// A host with an event loop sets the hook to post "run CheckSynchronize()" to that loop;
// a host without one (a test, a console program) calls CheckSynchronize() itself.
#pragma once

#include <functional>

#include "Classes.h"

namespace flashmon {

// The thread that runs CheckSynchronize: the thread that first touched this unit, unless the
// host names another one.
void SetMainThreadToCurrent();
bool IsMainThread();

// Called (from any thread) whenever a call is queued for the main thread. Empty by default.
void SetWakeMainThread(std::function<void()> Hook);

// Runs the calls queued for the main thread, on the main thread. Waits up to TimeoutMs for a
// first call when none is queued. Returns true when it ran at least one call.
//
// A call that throws still releases its worker (the worker goes on); the exception then leaves
// CheckSynchronize so the host can show it. Calls still queued stay queued and the wake hook
// is fired again for them.
bool CheckSynchronize(int TimeoutMs = 0);

class TThread : public TObject {
public:
    explicit TThread(bool CreateSuspended);
    ~TThread() override;

    // Starts a thread created suspended.
    void Start();
    // Sets the stop request; the body polls it through Terminated().
    void Terminate();
    // Blocks until the body has returned. Not for threads that free themselves.
    void WaitFor();

    bool FreeOnTerminate() const;
    void SetFreeOnTerminate(bool Value);
    bool Finished() const;

protected:
    virtual void Execute() = 0;
    bool Terminated() const;
    // Runs Method on the main thread; blocks until it has returned. From the main thread it
    // simply calls Method.
    void Synchronize(const std::function<void()>& Method);

private:
    struct State;
    State* FState;
};

}  // namespace flashmon
