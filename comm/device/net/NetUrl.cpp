/*
 * Recognises the two URL schemes and splits such a name into host and port, refusing it whole if a
 * part is malformed. LooksLikeNetUrl tests the prefix alone, so a name can pass it and still get
 * nothing from ParseNetUrl; BadNetUrlMessage words that case.
 */
#include "NetUrl.h"

#include <algorithm>
#include <cctype>

namespace flashmon::device::net {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // tolower is undefined for negative values other than EOF, which a plain char above
               // 127 can be, hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

constexpr std::string_view kRfc2217 = "rfc2217://";
constexpr std::string_view kSocket = "socket://";

}  // namespace

bool LooksLikeNetUrl(std::string_view name) {
    return StartsWithNoCase(name, kRfc2217) || StartsWithNoCase(name, kSocket);
}

std::optional<NetUrl> ParseNetUrl(std::string_view name) {
    NetUrl url;
    if (StartsWithNoCase(name, kRfc2217)) {
        url.rfc2217 = true;
        name.remove_prefix(kRfc2217.size());
    } else if (StartsWithNoCase(name, kSocket)) {
        name.remove_prefix(kSocket.size());
    } else {
        return std::nullopt;
    }
    // pyserial allows options after '?' (?logging=debug and the like): none of them concerns us.
    name = name.substr(0, name.find('?'));
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    std::string_view port;
    if (!name.empty() && name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string_view::npos || close + 1 >= name.size() || name[close + 1] != ':') return std::nullopt;
        // For [::1]:4000 close is 4: the host is the 3 characters from 1, and the port starts at
        // 6.
        url.host = std::string(name.substr(1, close - 1));
        port = name.substr(close + 2);
    } else {
        const auto colon = name.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        url.host = std::string(name.substr(0, colon));
        if (url.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
        port = name.substr(colon + 1);
    }
    // Five digits at most also keep stoi below from throwing on overflow.
    if (url.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    // Rewriting the number drops leading zeros: 00080 becomes 80.
    url.port = std::to_string(number);
    return url;
}

std::string BadNetUrlMessage(std::string_view url) {
    return std::string(url) + " is not a network port name: write it as " + kNetUrlForms + ".";
}

}  // namespace flashmon::device::net
