// Where the device map lives: the folder whose entries comN say where the COM names lead on
// this machine. DeviceMap.cpp also reads it for ResolvePortName (device/PortName.h has the
// rules), as this platform's ResolveNativePortName.
#pragma once

#include <string>

namespace flashmon::device::posix {

// The folder that holds the comN links: $XDG_CONFIG_HOME/flashmon/dosdevices (an absolute
// XDG_CONFIG_HOME only), else ~/.config/flashmon/dosdevices.
std::string DosDevicesFolder();

}  // namespace flashmon::device::posix
