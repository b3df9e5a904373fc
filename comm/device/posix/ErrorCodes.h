// The translation of errno into the Windows codes the component shows in its messages
// (this thread's last error itself is device/LastError.h's).
#pragma once

#include "device/LastError.h"
#include "device/wintypes.h"

namespace flashmon::device::posix {

// errno of a failed transfer or control call, as a Windows code.
DWORD ErrorFromErrno(int err);
// errno of a failed open(): a missing device is "not found" (2), a busy or forbidden one
// "access denied" (5), as the component's callers expect from a COM port.
DWORD OpenErrorFromErrno(int err);

}  // namespace flashmon::device::posix
