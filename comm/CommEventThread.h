// The worker of an open port: waits on the device for the monitored events and hands each
// completed wait's mask to the main thread, blocking until it has been dealt with there. When
// a wait fails because the device has gone (device::IsDeviceGoneError), it hands that over
// once instead and then waits for nothing but its stop request.
// How the port stops it is told in one place: TThreadComm::StopEventThread.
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

// What a port and its worker share about the worker's end. It outlives the worker, which
// frees itself, so the port may still look at it once the worker has gone.
class TCommThreadLink {
public:
    // Port: the worker must not touch the device again; the port purges and closes it.
    void TakeDevice() { FDeviceTaken = true; }
    bool DeviceTaken() const { return FDeviceTaken; }

    // Worker: its exit steps are done; nothing of it is used after this.
    void SetEnded();
    // True once ended; waits up to Milliseconds for it.
    bool WaitEnded(unsigned Milliseconds);

private:
    std::atomic<bool> FDeviceTaken{false};
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FEnded = false;
};

class TCommEventThread : public TThread {
public:
    using TSignalEvent = std::function<void(TObject* Sender, DWORD Mask)>;
    using TLostEvent = std::function<void(TObject* Sender)>;

    // Created suspended and freeing itself on end; sets the device's event mask from Events.
    TCommEventThread(device::DeviceServices& Services, HANDLE Handle, TCommEventTypes Events,
                     std::uint32_t SuspendTime);

    // The device event mask for a set of event types.
    static DWORD EventMask(TCommEventTypes Events);

    // Main thread only.
    void SetOnSignal(TSignalEvent Value) { FOnSignal = std::move(Value); }
    void SetOnDeviceLost(TLostEvent Value) { FOnDeviceLost = std::move(Value); }
    // True while the main thread runs one of this worker's hand-overs (the worker is blocked
    // in it).
    bool InSignal() const { return FInSignal; }
    std::shared_ptr<TCommThreadLink> Link() const { return FLink; }

protected:
    void Execute() override;

private:
    // Waits and hands over until asked to stop.
    // Returns when asked to stop, or when the device has gone.
    void WaitLoop(OVERLAPPED& wait);
    // The error of a wait that completed after pending; ERROR_SUCCESS when it succeeded.
    DWORD CompletionError(OVERLAPPED& wait);
    void DoSignal();
    void DoDeviceLost();

    device::DeviceServices& FServices;
    HANDLE FCommHandle;
    DWORD FEventMask;
    std::uint32_t FSuspendTime;
    TSignalEvent FOnSignal;
    TLostEvent FOnDeviceLost;
    bool FInSignal;
    std::shared_ptr<TCommThreadLink> FLink;
};

}  // namespace flashmon
