#include "DeviceMap.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace flashmon::device::posix {

std::optional<int> ComPortNumber(std::string_view name) {
    constexpr std::string_view prefix = "\\\\.\\";
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
    if (name.size() < 4 || name.size() > 6) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return std::nullopt;
    }
    std::string_view digits = name.substr(3);
    if (digits[0] == '0') return std::nullopt;  // "COM0", "COM01" name no port
    int number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 256) return std::nullopt;
    return number;
}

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

std::string ResolveDevicePath(std::string_view name) {
    std::optional<int> port = ComPortNumber(name);
    if (!port) return std::string(name);
    std::string link = DosDevicesFolder() + "/com" + std::to_string(*port);
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) return link;  // a dangling link still wins: "not found"
    return "/dev/ttyS" + std::to_string(*port - 1);
}

}  // namespace flashmon::device::posix
