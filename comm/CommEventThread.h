// The worker of an open port: waits on the device for the monitored events and hands each
// completed wait's mask to the main thread, blocking until it has been dealt with there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Comm.h"
#include "Thread.h"

namespace flashmon {

// Set by the worker once its exit steps (event object closed, device purged, and the device
// closed when it was handed over) are done. Outlives the worker, which frees itself.
class TCommThreadEnd {
public:
    void Set();
    // True once set; waits up to Milliseconds for it.
    bool WaitFor(unsigned Milliseconds);

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FEnded = false;
};

class TCommEventThread : public TThread {
public:
    using TSignalEvent = std::function<void(TObject* Sender, DWORD Mask)>;

    // Created suspended and freeing itself on end; sets the device's event mask from Events.
    TCommEventThread(device::DeviceServices& Services, HANDLE Handle, TCommEventTypes Events,
                     std::uint32_t SuspendTime);

    // The device event mask for a set of event types.
    static DWORD EventMask(TCommEventTypes Events);

    // Main thread only.
    void SetOnSignal(TSignalEvent Value) { FOnSignal = std::move(Value); }
    // True while the main thread runs this worker's hand-over (the worker is blocked in it).
    bool InSignal() const { return FInSignal; }
    // The worker closes the device itself after its exit steps.
    void CloseDeviceOnEnd() { FCloseDeviceOnEnd = true; }
    std::shared_ptr<TCommThreadEnd> EndSignal() const { return FEnd; }

protected:
    void Execute() override;

private:
    void DoSignal();

    device::DeviceServices& FServices;
    HANDLE FCommHandle;
    DWORD FEventMask;
    std::uint32_t FSuspendTime;
    TSignalEvent FOnSignal;
    bool FInSignal;
    std::atomic<bool> FCloseDeviceOnEnd;
    std::shared_ptr<TCommThreadEnd> FEnd;
};

}  // namespace flashmon
