#include "DeviceMap.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "device/PortName.h"

namespace flashmon::device {

namespace posix {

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

}  // namespace posix

namespace {

// The URL held by the regular file at entry (its first line, blanks around it dropped), or
// nothing: any other file is opened as it stands, and refused as no serial device.
std::optional<std::string> UrlInMapFile(const std::string& entry) {
    std::ifstream file(entry);
    std::string line;
    std::getline(file, line);
    const auto first = line.find_first_not_of(" \t");
    const auto last = line.find_last_not_of(" \t\r");
    if (first == std::string::npos) return std::nullopt;
    line = line.substr(first, last - first + 1);
    if (!net::LooksLikeNetUrl(line)) return std::nullopt;
    return line;
}

}  // namespace

// COM names go through the device map; any other name is a path.
PortTarget ResolveNativePortName(std::string_view name, std::optional<int> comNumber) {
    PortTarget port;
    port.kind = PortTarget::Kind::Path;
    port.comNumber = comNumber;
    if (!comNumber) {
        port.target = std::string(name);
        return port;
    }
    std::string entry = posix::DosDevicesFolder() + "/com" + std::to_string(*comNumber);
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
        port.source = PortTarget::Source::SerialFallback;
        port.target = "/dev/ttyS" + std::to_string(*comNumber - 1);
        return port;
    }
    if (S_ISREG(st.st_mode)) {
        if (std::optional<std::string> url = UrlInMapFile(entry)) {
            return NetworkPortTarget(std::move(*url), PortTarget::Source::DeviceMap, comNumber);
        }
    }
    port.source = PortTarget::Source::DeviceMap;
    port.target = std::move(entry);  // a dangling link still wins: "not found", not the fallback
    return port;
}

}  // namespace flashmon::device
