// Why a COM port could not be opened on Windows: a name the system does not know is missing;
// a known one that refuses is held by another program (Windows opens COM ports exclusively)
// or forbidden.
#include <windows.h>

#include <string>

#include "device/OpenDiagnosis.h"
#include "device/PortName.h"

namespace flashmon::device {

std::string ExplainNativeOpenFailure(std::string_view Name) {
    const std::string device = ResolvePortName(Name).device;
    char target[1024];
    if (device.empty()) return "no device was named. Name the port with --port COMn (flashmon --list-ports shows the ports).";
    if (::GetFileAttributesA(std::string(Name).c_str()) != INVALID_FILE_ATTRIBUTES) {
        return std::string(Name) + " is not a serial device (it is a file or folder). Name the port with --port COMn "
                                   "(flashmon --list-ports shows the ports).";
    }
    if (::QueryDosDeviceA(device.c_str(), target, sizeof target) == 0) {
        return device + " does not exist. Plug the device in, or name the port with --port COMn "
                        "(flashmon --list-ports shows the ports).";
    }
    return device + " is busy or access to it is denied: another program holds it open. Close that program, "
                    "or name another port with --port COMn.";
}

}  // namespace flashmon::device
