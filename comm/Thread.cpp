#include "Thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace flashmon {

// ---- The hand-over queue ---------------------------------------------------------------

namespace {

struct SyncCall {
    const std::function<void()>* Method = nullptr;
    std::uint64_t Number = 0;  // order of arrival
    bool Done = false;
    // A queued call (QueueOnMainThread) owns its method, nobody waits for it, and the pump
    // frees it once it has run.
    std::function<void()> Owned;
    bool Queued = false;
};

struct SyncQueue {
    std::mutex Mutex;
    std::condition_variable Queued;  // main thread waits for a first call
    std::condition_variable Done;    // workers wait for their call to have run
    std::deque<SyncCall*> Calls;
    std::uint64_t Arrivals = 0;
    std::function<void()> Wake;
    TThreadLauncher Launcher;
};

SyncQueue& Queue() {
    static SyncQueue q;
    return q;
}

// Set during static initialisation, which runs on the program's main thread.
std::atomic<std::thread::id> gMainThread{std::this_thread::get_id()};

void FireWake() {
    std::function<void()> wake;
    {
        std::lock_guard lock(Queue().Mutex);
        wake = Queue().Wake;
    }
    if (wake) wake();
}

}  // namespace

void SetMainThreadToCurrent() { gMainThread = std::this_thread::get_id(); }

bool IsMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

void SetWakeMainThread(std::function<void()> Hook) {
    std::lock_guard lock(Queue().Mutex);
    Queue().Wake = std::move(Hook);
}

void SetThreadLauncher(TThreadLauncher Launcher) {
    std::lock_guard lock(Queue().Mutex);
    Queue().Launcher = std::move(Launcher);
}

bool CheckSynchronize(int TimeoutMs) {
    if (!IsMainThread()) return false;
    SyncQueue& q = Queue();
    std::uint64_t last;  // the newest call this pump will run
    {
        std::unique_lock lock(q.Mutex);
        if (q.Calls.empty() && TimeoutMs > 0)
            q.Queued.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                              [&] { return !q.Calls.empty(); });
        if (q.Calls.empty()) return false;
        last = q.Arrivals;
    }
    // One call at a time, each taken from the shared queue just before it runs: a call that
    // pumps again (a handler closing another port waits for that port's worker, whose call
    // may be the next one here) must find every call that still waits. Calls that arrive
    // meanwhile are left for the next pump, so a busy line cannot keep the host in here.
    for (;;) {
        SyncCall* call;
        {
            std::lock_guard lock(q.Mutex);
            if (q.Calls.empty() || q.Calls.front()->Number > last) return true;
            call = q.Calls.front();
            q.Calls.pop_front();
        }
        std::exception_ptr failure;
        try {
            (*call->Method)();
        } catch (...) {
            failure = std::current_exception();
        }
        const bool queued = call->Queued;
        if (queued) delete call;
        bool moreQueued = false;
        {
            std::lock_guard lock(q.Mutex);
            if (!queued) call->Done = true;  // the worker may go on (and its call record vanish)
            moreQueued = !q.Calls.empty();
        }
        if (!queued) q.Done.notify_all();
        if (failure) {
            // The calls still queued stay queued; the host is woken again for them.
            if (moreQueued) FireWake();
            std::rethrow_exception(failure);
        }
    }
}

void QueueOnMainThread(std::function<void()> Method) {
    auto* call = new SyncCall;
    call->Owned = std::move(Method);
    call->Method = &call->Owned;
    call->Queued = true;
    SyncQueue& q = Queue();
    {
        std::lock_guard lock(q.Mutex);
        call->Number = ++q.Arrivals;
        q.Calls.push_back(call);
    }
    q.Queued.notify_all();
    FireWake();
}

// ---- TThread ---------------------------------------------------------------------------

struct TThread::State {
    mutable std::mutex Mutex;
    std::condition_variable Changed;  // stop request set, or the body finished
    std::thread Thread;
    bool Started = false;
    bool Finished = false;
    bool Terminated = false;
    bool FreeOnTerminate = false;
    std::exception_ptr FatalException;  // what escaped the body, kept as the class library does
};

TThread::TThread(bool /*CreateSuspended*/) : FState(new State) {}

TThread::~TThread() {
    std::thread thread;
    {
        std::lock_guard lock(FState->Mutex);
        FState->Terminated = true;
        thread = std::move(FState->Thread);
    }
    FState->Changed.notify_all();
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();  // deleted from its own body
        else
            thread.join();
    }
    delete FState;
}

void TThread::Start() {
    TThreadLauncher launcher;
    {
        std::lock_guard lock(Queue().Mutex);
        launcher = Queue().Launcher;
    }
    std::lock_guard lock(FState->Mutex);
    if (FState->Started) return;
    std::function<void()> body = [this] { Run(); };
    // A thread that cannot be made raises here and stays unstarted: its owner frees it.
    FState->Thread = launcher ? launcher(std::move(body)) : std::thread(std::move(body));
    FState->Started = true;
}

void TThread::Run() {
    {
        // Start() may still be storing the std::thread; it holds the mutex while it does.
        std::lock_guard lock(FState->Mutex);
    }
    std::exception_ptr fatal;
    try {
        Execute();
    } catch (...) {
        fatal = std::current_exception();
    }
    std::unique_lock lock(FState->Mutex);
    FState->FatalException = fatal;
    if (FState->FreeOnTerminate) {
        FState->Thread.detach();
        lock.unlock();
        delete this;
        return;
    }
    FState->Finished = true;
    FState->Changed.notify_all();  // under the lock: a waiter may destroy us right after
}

void TThread::Terminate() {
    // Notify under the lock: once it is released, a thread that frees itself may already be
    // gone.
    std::lock_guard lock(FState->Mutex);
    FState->Terminated = true;
    FState->Changed.notify_all();
}

void TThread::WaitFor() {
    std::thread thread;
    {
        std::unique_lock lock(FState->Mutex);
        if (!FState->Started) return;
        FState->Changed.wait(lock, [this] { return FState->Finished; });
        thread = std::move(FState->Thread);
    }
    if (thread.joinable()) thread.join();
}

bool TThread::FreeOnTerminate() const {
    std::lock_guard lock(FState->Mutex);
    return FState->FreeOnTerminate;
}

void TThread::SetFreeOnTerminate(bool Value) {
    std::lock_guard lock(FState->Mutex);
    FState->FreeOnTerminate = Value;
}

bool TThread::Finished() const {
    std::lock_guard lock(FState->Mutex);
    return FState->Finished;
}

bool TThread::Terminated() const {
    std::lock_guard lock(FState->Mutex);
    return FState->Terminated;
}

bool TThread::SleepUnlessTerminated(unsigned Milliseconds) {
    std::unique_lock lock(FState->Mutex);
    FState->Changed.wait_for(lock, std::chrono::milliseconds(Milliseconds),
                             [this] { return FState->Terminated; });
    return FState->Terminated;
}

void TThread::Synchronize(const std::function<void()>& Method) {
    if (IsMainThread()) {
        Method();
        return;
    }
    SyncQueue& q = Queue();
    SyncCall call;
    call.Method = &Method;
    {
        std::lock_guard lock(q.Mutex);
        call.Number = ++q.Arrivals;
        q.Calls.push_back(&call);
    }
    q.Queued.notify_all();
    FireWake();
    std::unique_lock lock(q.Mutex);
    q.Done.wait(lock, [&] { return call.Done; });
}

}  // namespace flashmon
