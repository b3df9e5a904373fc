// The per-thread "last error" of the device services, and the translation of errno into
// the Windows codes that the component shows in its messages.
#pragma once

#include "device/wintypes.h"

namespace flashmon::device::posix {

// Codes this emulation uses beyond the shared vocabulary.
inline constexpr DWORD kErrorInvalidFunction = 1;  // a serial operation on something that is no tty
// A device that vanished under us (pty master closed, USB adapter unplugged: EIO, POLLHUP):
// reads, writes, status queries and event waits fail with this code from then on.
inline constexpr DWORD kErrorDeviceVanished = ERROR_GEN_FAILURE;

void SetLastErrorCode(DWORD code);
DWORD LastErrorCode();

// errno of a failed transfer or control call, as a Windows code.
DWORD ErrorFromErrno(int err);
// errno of a failed open(): a missing device is "not found" (2), a busy or forbidden one
// "access denied" (5), as the component's callers expect from a COM port.
DWORD OpenErrorFromErrno(int err);

// errno of this thread's last failed device open (0 when the last open succeeded): kept so
// that a caller can say why a device could not be opened, which the Windows codes above
// fold together (a busy and a forbidden device are both "access denied").
void SetLastOpenErrno(int err);
int LastOpenErrno();

// Record code as this thread's last error and return FALSE: the shape of every refusal.
BOOL Fail(DWORD code);

}  // namespace flashmon::device::posix
