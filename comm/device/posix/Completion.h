// What the parts of SerialDevice share: the event of an overlapped record, and ending a call
// that completed in the caller's thread as the system ends an overlapped one.
#pragma once

#include <memory>

#include "EventObject.h"
#include "HandleTable.h"
#include "LastError.h"

namespace flashmon::device::posix {

// MAXDWORD, which gives the read time-outs their special meanings.
constexpr DWORD kMaxDword = 0xFFFFFFFFu;

inline std::shared_ptr<EventObject> EventOf(const OVERLAPPED* overlapped) {
    if (!overlapped || !overlapped->hEvent) return nullptr;
    return Handles().FindAs<EventObject>(overlapped->hEvent);
}

// Ends a transfer that ran in the caller's thread: status and count into the record, its
// event signalled, as the system does for an overlapped transfer that completed at once.
inline BOOL Finish(OVERLAPPED* overlapped, const std::shared_ptr<EventObject>& event, DWORD status,
                   DWORD count, DWORD* transferred) {
    if (transferred) *transferred = count;
    if (overlapped) {
        overlapped->Internal = status;
        overlapped->InternalHigh = count;
    }
    if (event) event->Set();
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

}  // namespace flashmon::device::posix
