// Event objects (CreateEventA): signalled / not signalled, with manual or automatic reset.
#pragma once

#include <condition_variable>
#include <mutex>

#include "KernelObject.h"

namespace flashmon::device::posix {

class EventObject final : public KernelObject {
public:
    EventObject(bool manualReset, bool initialState)
        : manualReset_(manualReset), signalled_(initialState) {}

    void Set();
    void Reset();
    // WAIT_OBJECT_0 once signalled (an automatic-reset event is then reset again),
    // WAIT_TIMEOUT when ms ran out first; INFINITE waits for good.
    DWORD Wait(DWORD ms);

private:
    const bool manualReset_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_;
};

}  // namespace flashmon::device::posix
