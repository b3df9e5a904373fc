#include "EventObject.h"

#include <chrono>

namespace flashmon::device::posix {

void EventObject::Set() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    changed_.notify_all();
}

void EventObject::Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

DWORD EventObject::Wait(DWORD ms) {
    std::unique_lock lock(mutex_);
    if (ms == INFINITE) {
        changed_.wait(lock, [this] { return signalled_; });
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return signalled_; })) {
        return WAIT_TIMEOUT;
    }
    if (!manualReset_) signalled_ = false;
    return WAIT_OBJECT_0;
}

}  // namespace flashmon::device::posix
