// What a port name the user gives stands for, and where to open it. Every reader of a port
// name (the device services, the network back end, the open-failure diagnosis) asks here, so
// the naming rules live in one place:
//   - rfc2217://HOST:PORT and socket://HOST:PORT (any case) are network ports, well formed or
//     not (the open says what is wrong with a bad one);
//   - off Windows, COM1..COM256 (any case, with or without the "\\.\" prefix) go through the
//     device map: the entry comN in $XDG_CONFIG_HOME/flashmon/dosdevices/ (default
//     ~/.config/flashmon/dosdevices/) when it exists (a regular file whose first line is a
//     URL makes the port a network one; a dangling link still wins, to say "not found"),
//     else /dev/ttyS<N-1>; any other name is a path, opened as it stands;
//   - on Windows there is no device map: every other name goes to the system as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "device/net/NetUrl.h"

namespace flashmon::device {

struct PortTarget {
    enum class Kind {
        Path,           // a file system path (off Windows)
        Network,        // an rfc2217:// or socket:// URL
        WindowsDevice,  // a name the Windows system resolves itself
    };
    enum class Source {
        AsGiven,         // the name itself is what is opened
        DeviceMap,       // the device map's entry: a link, or a file holding a URL
        SerialFallback,  // a COM name without a map entry: the matching /dev/ttyS port
    };

    Kind kind = Kind::Path;
    Source source = Source::AsGiven;
    // The path to open, the URL, or the Windows name as given (the system opens it as it is).
    std::string target;
    // The name the Windows system knows the device by: the name without the "\\.\" prefix.
    // Empty for any other kind.
    std::string device;
    // The port number of a COM name (1..256).
    std::optional<int> comNumber;
    // For a network port: the parts of a well-formed URL, else what is wrong with it.
    std::optional<net::NetUrl> url;
    std::string urlError;
};

// name without its "\\.\" device prefix, if it has one.
std::string_view WithoutDevicePrefix(std::string_view name);

// The network port url names (parsed, or what is wrong with it), found as source says.
PortTarget NetworkPortTarget(std::string url, PortTarget::Source source, std::optional<int> comNumber);

// The port number of a COMn name (1..256, "\\.\" prefix allowed), or nothing when name is no
// such name ("COM0", "COM01" and "COM257" are none).
std::optional<int> ComPortNumber(std::string_view name);

// What name stands for, after the device map where there is one. Reads the map; opens nothing
// but a map file that may hold a URL.
PortTarget ResolvePortName(std::string_view name);

// The platform's part of ResolvePortName, for a name that is no URL (comNumber: its COM
// number, if it is a COM name): the device map (posix/DeviceMap.cpp) or the system's own
// names (win/PortName.cpp).
PortTarget ResolveNativePortName(std::string_view name, std::optional<int> comNumber);

}  // namespace flashmon::device
