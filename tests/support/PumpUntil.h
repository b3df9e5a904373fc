// Runs the component's hand-overs on this (the main) thread while waiting, as the program's
// event loop would. For tests that link the component (flashmon_comm).
#pragma once

#include "Thread.h"
#include "Until.h"

namespace flashmon::test {

// Runs hand-overs until Done holds or Timeout passes.
template <typename Pred>
bool PumpUntil(Pred Done, std::chrono::milliseconds Timeout = 5s) {
    return Until(Done, Timeout, [] { CheckSynchronize(5); });
}

}  // namespace flashmon::test
