/*
 * Builds the line by appending; an empty detail drops its key as well, so a port without details
 * whose Node equals its Name gives just that name.
 */
#include "device/PortList.h"

namespace flashmon::device {

std::string FormatPort(const PortInfo& Port) {
    std::string line = Port.Name;
    if (Port.Node != Port.Name) line += "  " + Port.Node;
    if (!Port.Driver.empty()) line += "  driver=" + Port.Driver;
    if (!Port.UsbId.empty()) line += "  usb=" + Port.UsbId;
    if (!Port.Serial.empty()) line += "  serial=" + Port.Serial;
    if (!Port.Product.empty()) line += "  product=\"" + Port.Product + "\"";
    return line;
}

}  // namespace flashmon::device
