// Why a serial device could not be opened, in words a user can act on.
#pragma once

#include <string>
#include <string_view>

namespace flashmon::device {

// Explains the failure of the last CreateFileA of Name on this thread through the platform's
// device services: the device does not exist (naming what was tried after the device map),
// access is denied (naming the group to join), it is busy (naming the holder where the system
// tells), or it is no serial device. Never opens the device.
std::string ExplainOpenFailure(std::string_view Name);

}  // namespace flashmon::device
