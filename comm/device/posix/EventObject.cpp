#include "EventObject.h"

#include <chrono>

namespace flashmon::device::posix {

// Set stores the state, then looks for waiters; a waiter counts itself, then looks at the
// state (both sequentially consistent): at least one of the two sees the other, so a waiter
// is never left asleep on a signalled event. Taking the lock before notifying waits out a
// waiter that has looked but not yet gone to sleep.
void EventObject::Set() {
    signalled_.store(true);
    if (waiters_.load() == 0) return;
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void EventObject::Reset() { signalled_.store(false, std::memory_order_release); }

DWORD EventObject::Wait(DWORD ms) {
    // An automatic-reset event wakes one waiter only: the one that takes the state.
    auto take = [this] { return manualReset_ ? signalled_.load() : signalled_.exchange(false); };
    std::unique_lock lock(mutex_);
    waiters_.fetch_add(1);
    bool got = true;
    if (ms == INFINITE)
        changed_.wait(lock, take);
    else
        got = changed_.wait_for(lock, std::chrono::milliseconds(ms), take);
    waiters_.fetch_sub(1);
    return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace flashmon::device::posix
