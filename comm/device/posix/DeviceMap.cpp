#include "DeviceMap.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace flashmon::device::posix {

std::string DosDevicesFolder() {
    std::string base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/";
        }
        base = std::string(home) + "/.config";
    }
    return base + "/flashmon/dosdevices";
}

}  // namespace flashmon::device::posix
