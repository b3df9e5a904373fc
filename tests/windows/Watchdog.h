// A bound on a piece of a Windows test that must not hang (a call on a device that has gone
// away): if the piece has not ended in time, the program says which piece hung and ends at
// once, so the case fails with that message rather than waiting for the peer to kill it.
// Windows side only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace flashmon::wintest {

class Watchdog {
public:
    Watchdog(std::string What, std::chrono::seconds Limit)
        : FWhat(std::move(What)), FThread([this, Limit] {
              std::unique_lock lock(FMutex);
              if (FCond.wait_for(lock, Limit, [this] { return FDone; })) return;
              std::printf("[ watchdog ] %s did not end within %lld s: a hang\n", FWhat.c_str(),
                          static_cast<long long>(Limit.count()));
              std::fflush(stdout);
              std::_Exit(3);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(FMutex);
            FDone = true;
        }
        FCond.notify_one();
        FThread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string FWhat;
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FDone = false;
    std::thread FThread;  // last: it starts once the rest is made
};

}  // namespace flashmon::wintest
