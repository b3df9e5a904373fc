// Modem status lines, hold flags, and the escape functions that drive the output lines.
#include "Comm.h"
#include "CommLockGuard.h"

namespace flashmon {

// Index picks one mask, and any index outside 1 to 4 leaves it at 0, so the test yields false. A
// closed port or a failed query also gives false, so false alone doesn't prove the line is low.
bool TThreadComm::GetModemState(std::int32_t Index) {
    DWORD bit = 0;
    switch (Index) {
        case 1: bit = MS_CTS_ON; break;
        case 2: bit = MS_DSR_ON; break;
        case 3: bit = MS_RING_ON; break;
        case 4: bit = MS_RLSD_ON; break;
        default: break;
    }
    DWORD status = 0;
    if (Enabled() && FServices.GetCommModemStatus(FHandle, &status)) return (status & bit) != 0;
    return false;
}

// Each query goes through ClearCommError, which also resets the device's error flags; the flags it
// reports are dropped here.
bool TThreadComm::GetComState(std::int32_t Index) {
    if (!Enabled()) return false;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!FServices.ClearCommError(FHandle, &errors, &stat)) return false;
    switch (Index) {
        case 2: return stat.fDsrHold;
        case 3: return stat.fRlsdHold;
        case 4: return stat.fXoffHold;
        case 5: return stat.fXoffSent;
        default: return stat.fCtsHold;  // 1, and any index out of range
    }
}

void TThreadComm::EscapeComm(std::int32_t Function) {
    // -1 fills the error number because no system call has failed at this point.
    if (!Enabled()) RaiseCommError("Port not open (Error: %d)", -1);
    BOOL done;
    {
        // The inner block gives the lock back before a failure is reported.
        TCommLockGuard lock(*this);
        done = FServices.EscapeCommFunction(FHandle, static_cast<DWORD>(Function));
    }
    if (!done)
        RaiseCommError("EscapeCommFunction failure (Error: %d)",
                       static_cast<std::int32_t>(FServices.GetLastError()));
}

void TThreadComm::SetDTRState(bool State) { EscapeComm(State ? SETDTR : CLRDTR); }

void TThreadComm::SetRTSState(bool State) { EscapeComm(State ? SETRTS : CLRRTS); }

void TThreadComm::SetXONState(bool State) { EscapeComm(State ? SETXON : SETXOFF); }

void TThreadComm::SetBREAKState(bool State) {
    EscapeComm(State ? SETBREAK : CLRBREAK);
    // Setting or ending a break abandons outstanding transfers and empties both queues.
    if (Enabled()) {
        // EscapeComm released its own lock on return, so the purge has to take it again.
        TCommLockGuard lock(*this);
        FServices.PurgeComm(FHandle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    }
}

}  // namespace flashmon
