// A component on a fake device, and a pump for the hand-overs its worker queues.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Comm.h"
#include "FakeDevice.h"
#include "PumpUntil.h"
#include "Thread.h"

namespace flashmon::testing {

using flashmon::test::PumpUntil;

// Counts the wakes of the main thread (one per queued hand-over) while it lives.
struct WakeCounter {
    std::atomic<int> Count{0};
    WakeCounter() { SetWakeMainThread([this] { ++Count; }); }
    ~WakeCounter() { SetWakeMainThread(nullptr); }
};

// Ends the test program when the guarded steps hang, so a deadlock fails the run at once
// (with What on the error output) instead of stalling it.
class Watchdog {
public:
    explicit Watchdog(std::string What, std::chrono::seconds Limit = std::chrono::seconds(20))
        : FThread([this, What = std::move(What), Limit] {
              std::unique_lock lock(FMutex);
              if (!FChanged.wait_for(lock, Limit, [this] { return FDone; })) {
                  std::fprintf(stderr, "Hung: %s\n", What.c_str());
                  std::fflush(stderr);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(FMutex);
            FDone = true;
        }
        FChanged.notify_all();
        FThread.join();
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FDone = false;
    std::thread FThread;
};

class CommTest : public ::testing::Test {
protected:
    void SetUp() override { Comm = std::make_unique<TComm>(nullptr, Fake); }
    void TearDown() override { Comm.reset(); }

    // Opens the port and forgets the calls made so far.
    void OpenClean() {
        Comm->Open();
        ASSERT_TRUE(Comm->Enabled());
        // The worker is settled once its first wait is outstanding and it blocks on the
        // wait's event; before that its own calls could land among the ones a test records.
        ASSERT_TRUE(PumpUntil([&] {
            return Fake.WaitPending() && !Fake.CallsNamed("WaitForSingleObject").empty();
        }));
        Fake.ClearCalls();
    }

    FakeDevice Fake;
    std::unique_ptr<TComm> Comm;
};

}  // namespace flashmon::testing
