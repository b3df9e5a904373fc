#include "device/PortName.h"

namespace flashmon::device {

// Windows has no device map: the system resolves every name itself.
PortTarget ResolveNativePortName(std::string_view name, std::optional<int> comNumber) {
    PortTarget port;
    port.kind = PortTarget::Kind::WindowsDevice;
    port.comNumber = comNumber;
    port.target = std::string(name);
    port.device = std::string(WithoutDevicePrefix(name));
    return port;
}

}  // namespace flashmon::device
