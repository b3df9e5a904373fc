/*
 * Sorts a port name into a network URL or a native name: ResolvePortName tests for a URL first,
 * and only what is none goes on, with its COM number if any, to ResolveNativePortName.
 */
#include "PortName.h"

#include <cctype>

namespace flashmon::device {

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";

}  // namespace

std::string_view WithoutDevicePrefix(std::string_view name) {
    if (name.substr(0, kDevicePrefix.size()) == kDevicePrefix) name.remove_prefix(kDevicePrefix.size());
    return name;
}

PortTarget NetworkPortTarget(std::string url, PortTarget::Source source, std::optional<int> comNumber) {
    PortTarget port;
    port.kind = PortTarget::Kind::Network;
    port.source = source;
    port.comNumber = comNumber;
    // The parser and the error message both read url, so the move into target has to come last.
    port.url = net::ParseNetUrl(url);
    if (!port.url) port.urlError = net::BadNetUrlMessage(url);
    port.target = std::move(url);
    return port;
}

std::optional<int> ComPortNumber(std::string_view name) {
    name = WithoutDevicePrefix(name);
    // Room for "COM" and one to three digits, which also keeps number at 999 or less; "COM999"
    // passes here and is refused by the range check at the end.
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
    if (net::LooksLikeNetUrl(name)) return NetworkPortTarget(std::string(name), PortTarget::Source::AsGiven, std::nullopt);
    return ResolveNativePortName(name, ComPortNumber(name));
}

}  // namespace flashmon::device
