#include "CommEventThread.h"

#include <algorithm>
#include <chrono>

namespace flashmon {

void TCommThreadEnd::Set() {
    std::lock_guard lock(FMutex);
    FEnded = true;
    FChanged.notify_all();
}

bool TCommThreadEnd::WaitFor(unsigned Milliseconds) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, std::chrono::milliseconds(Milliseconds),
                             [this] { return FEnded; });
}

namespace {

// Device event bit of each TCommEventType, in member order. The dispatcher tests the same
// bits in the same order.
constexpr DWORD kEventBits[] = {EV_BREAK, EV_CTS,    EV_DSR,    EV_ERR,    EV_RING,
                                EV_RLSD,  EV_RXCHAR, EV_RXFLAG, EV_TXEMPTY};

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
      FCloseDeviceOnEnd(false),
      FEnd(std::make_shared<TCommThreadEnd>()) {
    SetFreeOnTerminate(true);
    FServices.SetCommMask(FCommHandle, EventMask(Events));
}

void TCommEventThread::Execute() {
    OVERLAPPED wait{};
    wait.hEvent = FServices.CreateEventA(nullptr, TRUE, FALSE, nullptr);

    while (!Terminated()) {
        bool signalled = FServices.WaitCommEvent(FCommHandle, &FEventMask, &wait) != FALSE;
        if (!signalled && FServices.GetLastError() == ERROR_IO_PENDING)
            signalled = FServices.WaitForSingleObject(wait.hEvent, INFINITE) == WAIT_OBJECT_0;
        if (signalled) {
            Synchronize([this] { DoSignal(); });
            FServices.ResetEvent(wait.hEvent);
        } else {
            // A vanished device fails every wait at once: pause before the next one rather
            // than spin a core. The pause ends early when the port is being closed.
            SleepUnlessTerminated(std::max<std::uint32_t>(FSuspendTime, 1));
        }
    }

    FServices.CloseHandle(wait.hEvent);
    FServices.PurgeComm(FCommHandle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    if (FCloseDeviceOnEnd) FServices.CloseHandle(FCommHandle);
    // Nothing of this object may be used after this line: it frees itself next.
    std::shared_ptr<TCommThreadEnd> end = FEnd;
    end->Set();
}

void TCommEventThread::DoSignal() {
    // A copy: the handler may close the port, which clears FOnSignal while it runs.
    TSignalEvent signal = FOnSignal;
    if (!signal) return;
    FInSignal = true;
    struct Reset {
        bool& Flag;
        ~Reset() { Flag = false; }
    } reset{FInSignal};
    signal(this, FEventMask);
}

}  // namespace flashmon
