// This thread's last error for the device services this program emulates (the termios
// emulation, the network ports and the port they share): one record per thread, written by
// every call of theirs that fails, answered by their GetLastError, and read by the open-failure
// diagnosis. On Windows the system keeps its own for its native calls.
#pragma once

#include <string>

#include "wintypes.h"

namespace flashmon::device {

// The code of every call on a port whose device or connection has gone away.
inline constexpr DWORD kErrorPortVanished = ERROR_GEN_FAILURE;

void SetLastErrorCode(DWORD code);
DWORD LastErrorCode();
// Records code as this thread's last error and returns FALSE: the shape of every refusal.
BOOL Fail(DWORD code);

// Why this thread's last open of a device failed, as far as the device could tell; empty
// when the last open succeeded. The Windows codes fold causes together (a busy and a
// forbidden device are both "access denied"), so the open keeps its own account for the
// diagnosis (device/OpenDiagnosis.h) to word.
struct OpenFailure {
    int error = 0;       // errno of a device's failed open(), or 0
    std::string reason;  // a whole sentence saying why, when the device worded it
};
// Starts this thread's account of an open: nothing has failed yet.
void ClearOpenFailure();
void RecordOpenErrno(int error);
void RecordOpenReason(std::string reason);
const OpenFailure& LastOpenFailure();

}  // namespace flashmon::device
