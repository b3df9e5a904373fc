// Event objects (CreateEventA): signalled / not signalled, with manual or automatic reset; the
// emulated port signals those of overlapped records through RecordEvent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "KernelObject.h"
#include "device/EmulatedPort.h"

namespace flashmon::device::posix {

class EventObject final : public KernelObject, public RecordEvent {
public:
    static constexpr Kind kKind = Kind::Event;

    EventObject(bool manualReset, bool initialState)
        : KernelObject(kKind), manualReset_(manualReset), signalled_(initialState) {}

    void Set() override;
    void Reset() override;
    // WAIT_OBJECT_0 once signalled (an automatic-reset event is then reset again),
    // WAIT_TIMEOUT when ms ran out first; INFINITE waits for good.
    DWORD Wait(DWORD ms);

private:
    // Every transfer resets and sets its record's event, and nobody waits on it as a rule:
    // the state is an atomic and the lock is taken only when somebody waits.
    const bool manualReset_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> signalled_;
    std::atomic<int> waiters_ {0};
};

}  // namespace flashmon::device::posix
