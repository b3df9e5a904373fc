#include "CommEventThread.h"

#include <algorithm>
#include <chrono>

namespace flashmon {

void TCommThreadLink::SetEnded() {
    std::lock_guard lock(FMutex);
    FEnded = true;
    FChanged.notify_all();
}

bool TCommThreadLink::WaitEnded(unsigned Milliseconds) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, std::chrono::milliseconds(Milliseconds),
                             [this] { return FEnded; });
}

namespace {

// Device event bit of each TCommEventType, in member order. The dispatcher tests the same
// bits in the same order.
constexpr DWORD kEventBits[] = {EV_BREAK, EV_CTS,    EV_DSR,    EV_ERR,    EV_RING,
                                EV_RLSD,  EV_RXCHAR, EV_RXFLAG, EV_TXEMPTY};

// FInSignal set for as long as a hand-over's handler runs, and cleared however it ends.
class TInSignalScope {
public:
    explicit TInSignalScope(bool& InSignal) : FInSignal(InSignal) { FInSignal = true; }
    ~TInSignalScope() { FInSignal = false; }
    TInSignalScope(const TInSignalScope&) = delete;
    TInSignalScope& operator=(const TInSignalScope&) = delete;

private:
    bool& FInSignal;
};

}  // namespace

DWORD TCommEventThread::EventMask(TCommEventTypes Events) {
    DWORD mask = 0;
    for (int n = 0; n < 9; ++n)
        if (Events.Contains(static_cast<TCommEventType>(n))) mask |= kEventBits[n];
    return mask;
}

TCommEventThread::TCommEventThread(device::DeviceServices& Services, HANDLE Handle,
                                   TCommEventTypes Events, std::uint32_t SuspendTime)
    : TThread(true),
      FServices(Services),
      FCommHandle(Handle),
      FEventMask(0),
      FSuspendTime(SuspendTime),
      FInSignal(false),
      FLink(std::make_shared<TCommThreadLink>()) {
    SetFreeOnTerminate(true);
    FServices.SetCommMask(FCommHandle, EventMask(Events));
}

void TCommEventThread::Execute() {
    OVERLAPPED wait{};
    wait.hEvent = FServices.CreateEventA(nullptr, TRUE, FALSE, nullptr);

    // The exit steps run on every way out, an exception included: the port waits for the end
    // signal, and would wait for ever if the body left without giving it.
    struct Exit {
        TCommEventThread& Thread;
        HANDLE Event;
        ~Exit() {
            // A copy: this object frees itself once the body has returned.
            const std::shared_ptr<TCommThreadLink> link = Thread.FLink;
            try {
                Thread.FServices.CloseHandle(Event);
                if (!link->DeviceTaken())
                    Thread.FServices.PurgeComm(Thread.FCommHandle, PURGE_TXABORT | PURGE_RXABORT |
                                                                       PURGE_TXCLEAR |
                                                                       PURGE_RXCLEAR);
            } catch (...) {
                // Ending already; the port closes the device all the same.
            }
            link->SetEnded();
        }
    } exit{*this, wait.hEvent};

    try {
        WaitLoop(wait);
        if (!Terminated()) {
            // The device has gone: tell the port once, then wait only for the stop request
            // (the port closes the device), so a dead handle costs no processor time.
            Synchronize([this] { DoDeviceLost(); });
            while (!SleepUnlessTerminated(60000)) {
            }
        }
    } catch (...) {
        // The port holds this object and may use it until it has asked it to stop; a worker
        // that freed itself earlier would leave it a dangling pointer. So a failed worker
        // only ends (and frees itself) once it is asked to stop, like any other.
        while (!SleepUnlessTerminated(60000)) {
        }
        throw;
    }
}

void TCommEventThread::WaitLoop(OVERLAPPED& wait) {
    while (!Terminated()) {
        DWORD failure = ERROR_SUCCESS;
        bool signalled = FServices.WaitCommEvent(FCommHandle, &FEventMask, &wait) != FALSE;
        if (!signalled) {
            failure = FServices.GetLastError();
            if (failure == ERROR_IO_PENDING) {
                signalled = FServices.WaitForSingleObject(wait.hEvent, INFINITE) == WAIT_OBJECT_0;
                failure = signalled ? CompletionError(wait) : ERROR_SUCCESS;
            }
        }
        if (device::IsDeviceGoneError(failure)) return;
        if (signalled) {
            Synchronize([this] { DoSignal(); });
            FServices.ResetEvent(wait.hEvent);
        } else {
            // A wait refused for another reason: pause before the next one rather than spin
            // a core. The pause ends early when the port is being closed.
            SleepUnlessTerminated(std::max<std::uint32_t>(FSuspendTime, 1));
        }
    }
}

DWORD TCommEventThread::CompletionError(OVERLAPPED& wait) {
    DWORD ignored = 0;
    if (FServices.GetOverlappedResult(FCommHandle, &wait, &ignored, FALSE)) return ERROR_SUCCESS;
    return FServices.GetLastError();
}

void TCommEventThread::DoSignal() {
    // Set even when detached: the port must know that this worker is blocked here.
    const TInSignalScope inSignal(FInSignal);
    // A copy: the handler may close the port, which clears FOnSignal while it runs.
    TSignalEvent signal = FOnSignal;
    if (signal) signal(this, FEventMask);
}

void TCommEventThread::DoDeviceLost() {
    const TInSignalScope inSignal(FInSignal);  // as in DoSignal: the handler is expected to close the port
    TLostEvent lost = FOnDeviceLost;
    if (lost) lost(this);
}

}  // namespace flashmon
