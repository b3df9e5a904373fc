// The dispatcher: run on the main thread for each completed wait of the worker; raises the
// component's events in their fixed order. And the worker's one report of a device gone.
#include <memory>

#include "Comm.h"

namespace flashmon {

void TThreadComm::HandleCommEvent(TObject* /*Sender*/, DWORD Mask) {
    DWORD errors = 0;
    COMSTAT stat{};
    // When the device cannot say, the handlers hear "no errors, nothing queued": OnRxChar
    // then stays silent rather than announcing bytes nobody counted.
    if (!FServices.ClearCommError(FHandle, &errors, &stat)) {
        errors = 0;
        stat = COMSTAT{};
    }

    // A handler may close the port or destroy the component; from then on nothing more is
    // raised, and (when destroyed) nothing of the component is touched.
    const std::shared_ptr<bool> opening = FOpening;
    auto goOn = [&] { return *opening; };
    // A copy is called: the handler object must outlive a component destroyed inside it.
    auto raise = [&](const auto& Handler, auto... Args) {
        if (!goOn() || !Handler) return;
        auto handler = Handler;
        handler(this, Args...);
    };

    if (Mask & EV_BREAK) raise(OnBreak);
    if (Mask & EV_CTS) raise(OnCts);
    if (Mask & EV_DSR) raise(OnDsr);
    if (Mask & EV_ERR) raise(OnError, static_cast<std::int32_t>(errors));
    if (Mask & EV_RING) raise(OnRing);
    if (Mask & EV_RLSD) raise(OnRlsd);
    if ((Mask & EV_RXCHAR) && stat.cbInQue > 0) raise(OnRxChar, stat.cbInQue);
    if (Mask & EV_RXFLAG) raise(OnRxFlag);
    if (Mask & EV_TXEMPTY) raise(OnTxEmpty);
    raise(OnComStatEvent, Mask, stat);
}

void TThreadComm::HandleDeviceLost(TObject* /*Sender*/) { RaiseDeviceLost(); }

void TThreadComm::DeviceGone(DWORD Code) {
    if (!device::IsDeviceGoneError(Code) || FLostQueued.exchange(true)) return;
    // Not from inside Read or Write: the host may be in the middle of a transfer, and its
    // handler closes the port. Queued like a hand-over; a component closed or destroyed by then
    // is not touched.
    const std::shared_ptr<bool> opening = FOpening;
    QueueOnMainThread([this, opening] {
        if (*opening) RaiseDeviceLost();
    });
}

void TThreadComm::RaiseDeviceLost() {
    // Not after Close: a report already on its way belongs to an opening that has ended. And
    // once for each opening, whoever noticed first (the worker's wait, a read, a write).
    if (!*FOpening || FLostRaised) return;
    FLostRaised = true;
    if (!OnDeviceLost) return;
    auto handler = OnDeviceLost;  // the handler may close the port or destroy the component
    handler(this);
}

}  // namespace flashmon
