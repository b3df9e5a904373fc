/*
 * Waits by sleeping between checks, leaving the loop and the deadline to Until.
 */
#include "Until.h"

#include <thread>

namespace flashmon::test {

bool SleepUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout,
                std::chrono::milliseconds Step) {
    return Until(Done, Timeout, [Step] { std::this_thread::sleep_for(Step); });
}

}  // namespace flashmon::test
