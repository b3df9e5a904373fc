// The COM ports Windows knows, from the registry's SERIALCOMM map. Reading it opens no port.
#include <windows.h>

#include <algorithm>

#include "device/PortList.h"

namespace flashmon::device {

std::vector<PortInfo> ListPorts() {
    std::vector<PortInfo> ports;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD index = 0;; ++index) {
        char valueName[256];
        DWORD nameSize = sizeof valueName;
        char data[256];
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG r = ::RegEnumValueA(key, index, valueName, &nameSize, nullptr, &type,
                                       reinterpret_cast<BYTE*>(data), &dataSize);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataSize] = '\0';
        PortInfo port;
        port.Node = data;  // "COM7"; the value's name is the kernel device ("\Device\Serial0")
        port.Name = port.Node;
        port.Driver = valueName;
        ports.push_back(std::move(port));
    }
    ::RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), [](const PortInfo& A, const PortInfo& B) {
        return A.Node.size() != B.Node.size() ? A.Node.size() < B.Node.size() : A.Node < B.Node;
    });
    return ports;
}

}  // namespace flashmon::device
