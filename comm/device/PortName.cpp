#include "PortName.h"

#include <cctype>

#ifndef _WIN32
#include <sys/stat.h>

#include <fstream>

#include "device/posix/DeviceMap.h"
#endif

namespace flashmon::device {

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";

std::string_view WithoutDevicePrefix(std::string_view name) {
    if (name.substr(0, kDevicePrefix.size()) == kDevicePrefix) name.remove_prefix(kDevicePrefix.size());
    return name;
}

PortTarget NetworkTarget(std::string url, PortTarget::Source source, std::optional<int> comNumber) {
    PortTarget port;
    port.kind = PortTarget::Kind::Network;
    port.source = source;
    port.comNumber = comNumber;
    port.url = net::ParseNetUrl(url);
    if (!port.url) port.urlError = net::BadNetUrlMessage(url);
    port.target = std::move(url);
    return port;
}

#ifndef _WIN32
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
#endif

}  // namespace

std::optional<int> ComPortNumber(std::string_view name) {
    name = WithoutDevicePrefix(name);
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

PortTarget ResolvePortName(std::string_view name) {
    if (net::LooksLikeNetUrl(name)) return NetworkTarget(std::string(name), PortTarget::Source::AsGiven, std::nullopt);
    const std::optional<int> comNumber = ComPortNumber(name);
    PortTarget port;
    port.comNumber = comNumber;
#ifdef _WIN32
    port.kind = PortTarget::Kind::WindowsDevice;
    port.target = std::string(name);
    port.device = std::string(WithoutDevicePrefix(name));
#else
    port.kind = PortTarget::Kind::Path;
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
            return NetworkTarget(std::move(*url), PortTarget::Source::DeviceMap, comNumber);
        }
    }
    port.source = PortTarget::Source::DeviceMap;
    port.target = std::move(entry);  // a dangling link still wins: "not found", not the fallback
#endif
    return port;
}

}  // namespace flashmon::device
