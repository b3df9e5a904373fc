// Where a Windows device name such as "COM1" lives on this machine.
//
// COM1..COM256 (any case, with or without the "\\.\" prefix) map to the symlink comN in
// $XDG_CONFIG_HOME/flashmon/dosdevices/ (default ~/.config/flashmon/dosdevices/) when that
// entry exists, else to /dev/ttyS<N-1>. Any other name is a path and is opened as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace flashmon::device::posix {

// The port number of a COMn name (1..256), or nothing when name is no such name.
std::optional<int> ComPortNumber(std::string_view name);

// The folder that holds the comN links.
std::string DosDevicesFolder();

// The path to open for name.
std::string ResolveDevicePath(std::string_view name);

}  // namespace flashmon::device::posix
