// Why a device could not be opened, from the errno of the failed open and what the file
// system says about the device: its existence, kind, owning group and the processes that hold
// it open. Nothing here opens the device.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace flashmon::device::posix {

// Name as given (a COM name goes through the device map); OpenErrno the errno of the failed
// open, or 0 when the open succeeded but the device was refused as no serial device.
std::string ExplainOpenFailure(std::string_view Name, int OpenErrno);

// The processes holding the character device Rdev open, each as "PID n (command)", found the
// way fuser finds them: through the fd links under ProcRoot. Processes we may not look into
// are missing.
std::vector<std::string> DeviceHolders(dev_t Rdev, const std::string& ProcRoot = "/proc");

}  // namespace flashmon::device::posix
