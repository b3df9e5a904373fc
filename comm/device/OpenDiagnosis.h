// Why a serial device could not be opened, in words a user can act on.
#pragma once

#include <string>
#include <string_view>

namespace flashmon::device {

// Explains the failure of the last CreateFileA of Name on this thread through the platform's
// device services: the device does not exist (naming what was tried after the device map),
// access is denied (naming the group to join), it is busy (naming the holder where the system
// tells), or it is no serial device. Never opens the device.
// A network port's failure says why the connection could not be made (refused, no route,
// name not resolved, time-out).
std::string ExplainOpenFailure(std::string_view Name);

// The same for the platform's own devices.
std::string ExplainNativeOpenFailure(std::string_view Name);

}  // namespace flashmon::device
