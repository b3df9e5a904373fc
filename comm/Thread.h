// A small thread class and the process-wide hand-over of calls to the main thread.
//
// A worker calls Synchronize(method): the call is queued, the host is woken through the wake
// hook, and the worker blocks until the main thread has run the call in CheckSynchronize().
// A host with an event loop sets the hook to post "run CheckSynchronize()" to that loop;
// a host without one (a test, a console program) calls CheckSynchronize() itself.
#pragma once

#include <functional>
#include <thread>

#include "Classes.h"

namespace flashmon {

// The thread that runs CheckSynchronize: the thread that first touched this unit, unless the
// host names another one.
void SetMainThreadToCurrent();
bool IsMainThread();

// Called (from any thread) whenever a call is queued for the main thread. Empty by default.
// The hook must not block and must not run the calls itself: it only arranges for the main
// thread to call CheckSynchronize() soon.
void SetWakeMainThread(std::function<void()> Hook);

// Runs the calls queued for the main thread, on the main thread, one at a time and in order of
// arrival; calls queued after it started are left for the next pump. Waits up to TimeoutMs
// for a first call when none is queued. Returns true when it ran at least one call. On any
// other thread it runs nothing and returns false.
//
// A call that throws still releases its worker (the worker goes on); the exception then leaves
// CheckSynchronize so the host can show it. Calls still queued stay queued and the wake hook
// is fired again for them.
//
// Calls may nest: a call that runs CheckSynchronize again (a handler that pumps, or a port
// that is being closed) runs every call still queued, also those queued before it.
bool CheckSynchronize(int TimeoutMs = 0);

// Queues Method to run on the main thread at a later CheckSynchronize, in order with the
// hand-overs, and returns at once (from any thread, the main thread included: the call never
// runs inside the caller). A call that throws is shown to the host as a hand-over's would be.
void QueueOnMainThread(std::function<void()> Method);

// How TThread::Start makes its operating-system thread: Body must run on the new thread.
// Empty (the default) means std::thread. A launcher may raise, as std::thread does when the
// system cannot make a thread; tests use this to play such a system.
using TThreadLauncher = std::function<std::thread(std::function<void()> Body)>;
void SetThreadLauncher(TThreadLauncher Launcher);

class TThread : public TObject {
public:
    // The body cannot run from inside this constructor (a derived class is not complete yet),
    // so every thread begins at Start(); CreateSuspended only says that the caller means to
    // start it later.
    explicit TThread(bool CreateSuspended);
    // Asks the body to stop and waits for it, unless called from the body itself.
    ~TThread() override;

    // Starts a thread created suspended. A second call does nothing. Raises (std::system_error)
    // when no thread can be made; the object is then left unstarted, and a thread that frees
    // itself on end must be freed by whoever started it.
    void Start();
    // Sets the stop request; the body polls it through Terminated().
    void Terminate();
    // Blocks until the body has returned. Not for threads that free themselves.
    void WaitFor();

    bool FreeOnTerminate() const;
    // Set before Start: the object then deletes itself when the body returns, and nobody
    // may touch it after it has been asked to stop.
    void SetFreeOnTerminate(bool Value);
    bool Finished() const;

protected:
    virtual void Execute() = 0;
    bool Terminated() const;
    // Runs Method on the main thread; blocks until it has returned. From the main thread it
    // simply calls Method. An exception from Method goes to the main thread's host, not here.
    void Synchronize(const std::function<void()>& Method);
    // Sleeps up to Milliseconds, waking early when the stop request is set. Returns
    // Terminated().
    bool SleepUnlessTerminated(unsigned Milliseconds);

private:
    void Run();

    struct State;
    State* FState;
};

}  // namespace flashmon
