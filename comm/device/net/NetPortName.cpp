/*
 * Turns a device name into a network port URL: a name that starts like one passes through, and on
 * POSIX a COM name is looked up in the device-map folder.
 */
#include "NetPortName.h"

#include <fstream>

#include "NetUrl.h"

#ifndef _WIN32
#include <sys/stat.h>

#include "device/posix/DeviceMap.h"
#endif

namespace flashmon::device::net {

std::optional<std::string> NetPortUrl(std::string_view name) {
    if (LooksLikeNetUrl(name)) return std::string(name);
#ifndef _WIN32
    const std::optional<int> port = posix::ComPortNumber(name);
    if (!port) return std::nullopt;
    const std::string entry = posix::DosDevicesFolder() + "/com" + std::to_string(*port);
    struct stat st {};
    // lstat looks at the entry itself, so a link to a device is never opened and read here.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream file(entry);
    std::string line;
    std::getline(file, line);
    const auto first = line.find_first_not_of(" \t");
    // A lone carriage return gives first 0 and last npos, so the length wraps to 0 and the empty
    // text is no URL.
    const auto last = line.find_last_not_of(" \t\r");
    if (first == std::string::npos) return std::nullopt;
    line = line.substr(first, last - first + 1);
    if (LooksLikeNetUrl(line)) return line;
#endif
    return std::nullopt;  // any other file is opened as it stands (and refused as no serial device)
}

}  // namespace flashmon::device::net
