// Waiting for a condition with a bound: each helper checks Done first, then pauses its own way
// between checks, and returns false once Timeout has passed without Done holding.
#pragma once

#include <chrono>
#include <functional>

namespace flashmon::test {

using namespace std::chrono_literals;

// Checks Done, calling Pause between checks, until it holds or Timeout passes.
template <typename Pred, typename PauseFn>
bool Until(Pred Done, std::chrono::milliseconds Timeout, PauseFn Pause) {
    const auto end = std::chrono::steady_clock::now() + Timeout;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Pause();
    }
    return true;
}

// For a condition another thread makes true: sleeps Step between checks.
bool SleepUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout,
                std::chrono::milliseconds Step = 1ms);

}  // namespace flashmon::test
