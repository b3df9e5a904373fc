// The serial ports of a Linux machine, read from sysfs: every tty with a device behind it,
// with its driver, and the USB details of an adapter. Roots are parameters so that a test can
// build its own tree.
#pragma once

#include <string>
#include <vector>

#include "device/PortList.h"

namespace flashmon::device::posix {

// SysRoot stands for /sys, DevRoot for /dev. Serial-core ports that report no UART (type 0,
// the unused /dev/ttyS* of a PC) are left out. Name is the /dev/serial/by-id link that points
// at the node, when there is one.
std::vector<PortInfo> ListPorts(const std::string& SysRoot, const std::string& DevRoot);

}  // namespace flashmon::device::posix
