// The thread class and the hand-over of calls to the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "CommFixture.h"
#include "Thread.h"

namespace flashmon {
namespace {

using testing::WakeCounter;

// Runs bodies on worker threads and checks how a worker hands a call to the main thread.
// Synchronize queues the call and holds the worker until the main thread has run it from
// CheckSynchronize, which these tests call themselves in the role of the host's message loop.
// LambdaThread takes its body as a function and opens up the TThread members that the bodies need.
// Threads are created idle, begin with Start and are joined with WaitFor.
class LambdaThread : public TThread {
public:
    explicit LambdaThread(std::function<void(LambdaThread&)> Body)
        : TThread(true), FBody(std::move(Body)) {}
    // The wait has to happen here: FBody is destroyed before the base destructor runs, so a body
    // still running by then would be using a dead function object.
    ~LambdaThread() override { WaitFor(); }
    using TThread::SleepUnlessTerminated;
    using TThread::Synchronize;
    using TThread::Terminated;

protected:
    void Execute() override { FBody(*this); }

private:
    std::function<void(LambdaThread&)> FBody;
};

TEST(HandOver, RunsOnMainThreadAndHoldsTheWorkerUntilDone) {
    std::atomic<bool> ranOnMain{false}, workerPassed{false};
    WakeCounter wakes;
    LambdaThread worker([&](LambdaThread& t) {
        t.Synchronize([&] {
            ranOnMain = IsMainThread();
            // The worker is still inside Synchronize while the call runs.
            EXPECT_FALSE(workerPassed.load());
        });
        workerPassed = true;
    });
    worker.Start();
    // CheckSynchronize returns false when no call ran, so the loop goes on until the worker's call
    // has been served.
    while (!CheckSynchronize(10)) {}
    worker.WaitFor();
    EXPECT_TRUE(ranOnMain);
    EXPECT_TRUE(workerPassed);
    // Queuing a call must wake the host at least once, or an idle main thread would not know to
    // pump.
    EXPECT_GE(wakes.Count.load(), 1);
}

TEST(HandOver, FromTheMainThreadItIsADirectCall) {
    bool ran = false;
    LambdaThread idle([](LambdaThread&) {});
    // Queued from here, the call would wait for the very thread that is blocked, so it has to run
    // at once. The thread object need not even be started.
    idle.Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(CheckSynchronize(0));
}

TEST(HandOver, ThrowingCallReleasesItsWorkerAndReachesTheHost) {
    std::atomic<int> served{0};
    LambdaThread worker([&](LambdaThread& t) {
        // The exception leaves through CheckSynchronize on the main thread; in the worker,
        // Synchronize simply returns.
        t.Synchronize([] { throw std::runtime_error("handler failed"); });
        t.Synchronize([&] { ++served; });  // the worker goes on
    });
    worker.Start();
    bool thrown = false;
    // The try block sits inside the loop because the throw ends one pump, and the second call
    // still needs another to release the worker.
    while (served == 0) {
        try {
            CheckSynchronize(10);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "handler failed");
            thrown = true;
        }
    }
    worker.WaitFor();
    EXPECT_TRUE(thrown);
}

TEST(HandOver, CallsQueuedBehindAThrowingOneStayQueued) {
    // The count rises as calls are queued, so waiting for two ensures that both calls are pending
    // before the first pump.
    WakeCounter queued;
    std::atomic<bool> secondRan{false};
    LambdaThread a([&](LambdaThread& t) { t.Synchronize([] { throw std::logic_error("a"); }); });
    LambdaThread b([&](LambdaThread& t) { t.Synchronize([&] { secondRan = true; }); });
    a.Start();
    b.Start();
    while (queued.Count < 2) std::this_thread::yield();
    // Both are queued; whichever runs first, every call runs and the one exception leaves.
    int exceptions = 0;
    // Both conditions are needed since either thread may have queued first. If b's call runs
    // first, the exception is still to come; if a's does, b's call must still be waiting after the
    // throw.
    while (!secondRan || exceptions == 0) {
        try {
            CheckSynchronize(10);
        } catch (const std::logic_error&) {
            ++exceptions;
        }
    }
    a.WaitFor();
    b.WaitFor();
    EXPECT_EQ(exceptions, 1);
}

// A call that pumps again (a handler closing another port) finds the calls that still wait
// behind it; calls that arrive while a pump runs are left for the next pump.
TEST(HandOver, NestedPumpRunsTheCallsStillQueued) {
    WakeCounter queued;
    std::atomic<bool> bRan{false};
    // A plain bool will do, as it is written and read on the main thread only.
    bool bRanInside = false;
    LambdaThread a([&](LambdaThread& t) {
        t.Synchronize([&] {
            // This pump runs inside the outer one and must find b's call, which was queued behind
            // this one.
            CheckSynchronize(0);
            bRanInside = bRan;
        });
    });
    LambdaThread b([&](LambdaThread& t) { t.Synchronize([&] { bRan = true; }); });
    a.Start();
    while (queued.Count < 1) std::this_thread::yield();
    // b starts only once a's call is queued, which fixes the order: a's call is first and b's is
    // behind it.
    b.Start();
    while (queued.Count < 2) std::this_thread::yield();
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_TRUE(bRanInside);
    a.WaitFor();
    b.WaitFor();
}

TEST(HandOver, CallsArrivingDuringAPumpWaitForTheNext) {
    WakeCounter queued;
    std::atomic<bool> bRan{false};
    LambdaThread b([&](LambdaThread& t) { t.Synchronize([&] { bRan = true; }); });
    LambdaThread a([&](LambdaThread& t) {
        t.Synchronize([&] {
            // b is started from within the running call, which then spins until b's call is
            // queued. That call therefore arrives while the pump is under way.
            b.Start();
            while (queued.Count < 2) std::this_thread::yield();
        });
    });
    a.Start();
    while (queued.Count < 1) std::this_thread::yield();
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_FALSE(bRan);  // a steady stream of hand-overs cannot keep the host in one pump
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_TRUE(bRan);
    a.WaitFor();
    b.WaitFor();
}

TEST(HandOver, NotRunOffTheMainThread) {
    bool ran = false;
    std::thread other([&] { ran = CheckSynchronize(0); });
    // The join orders the write to ran before the read below, so no atomic is needed.
    other.join();
    EXPECT_FALSE(ran);
}

TEST(Thread, StopRequestEndsASleepAtOnce) {
    LambdaThread sleeper([](LambdaThread& t) {
        // The sleep returns true once termination is requested. It is also asked to last far
        // longer than the five seconds allowed below, so a quick finish shows that it was cut
        // short or not begun.
        while (!t.SleepUnlessTerminated(60000)) {}
    });
    sleeper.Start();
    auto start = std::chrono::steady_clock::now();
    sleeper.Terminate();
    sleeper.WaitFor();
    EXPECT_TRUE(sleeper.Finished());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// An object of this class deletes itself, so it must be created with new, and nobody may touch it
// after Start.
class SelfFreeing : public TThread {
public:
    explicit SelfFreeing(std::atomic<bool>& Destroyed) : TThread(true), FDestroyed(Destroyed) {
        SetFreeOnTerminate(true);
    }
    ~SelfFreeing() override { FDestroyed = true; }

protected:
    void Execute() override {}

private:
    // The flag belongs to the test and has to outlive the thread object, whose destructor writes
    // to it.
    std::atomic<bool>& FDestroyed;
};

TEST(Thread, FreeOnTerminateDeletesItselfWhenTheBodyReturns) {
    std::atomic<bool> destroyed{false};
    (new SelfFreeing(destroyed))->Start();
    // No pointer is kept to wait on, because the object may already be gone; the flag set by the
    // destructor is the one sign left.
    flashmon::test::SleepUntil([&] { return destroyed.load(); }, std::chrono::seconds(5));
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace flashmon
