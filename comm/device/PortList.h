// The serial ports this machine has, found without opening any of them: opening a port
// changes its line settings and can reset the board behind it.
#pragma once

#include <string>
#include <vector>

namespace flashmon::device {

struct PortInfo {
    std::string Name;     // the name to open: a stable alias when there is one, else Node
    std::string Node;     // the device node (POSIX) or the COM name (Windows)
    std::string Driver;   // the kernel driver, when known
    std::string UsbId;    // "vvvv:pppp" for a USB adapter
    std::string Serial;   // the USB serial number
    std::string Product;  // the USB product text
};

// The platform's serial ports, sorted by node.
std::vector<PortInfo> ListPorts();

// One line: Name, then Node when it differs, then the known details as key=value.
std::string FormatPort(const PortInfo& Port);

}  // namespace flashmon::device
