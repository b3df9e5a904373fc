// Network serial port names: rfc2217://HOST:PORT (Telnet with the COM-PORT-OPTION, the line
// settings travel to the server) and socket://HOST:PORT (plain TCP, the line settings are
// fixed at the server). HOST may be a name, an IPv4 address or an IPv6 address in brackets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace flashmon::device::net {

struct NetUrl {
    bool rfc2217 = false;
    std::string host;
    std::string port;  // digits, 1..65535
};

// True when name starts with one of the two schemes (any case), well formed or not.
bool LooksLikeNetUrl(std::string_view name);

// The parts of a well-formed URL, or nothing.
std::optional<NetUrl> ParseNetUrl(std::string_view name);

// How a URL is written: what to tell a user who wrote a bad one.
inline constexpr const char* kNetUrlForms = "rfc2217://HOST:PORT or socket://HOST:PORT";

// What to tell a user whose URL ParseNetUrl refuses.
std::string BadNetUrlMessage(std::string_view url);

}  // namespace flashmon::device::net
