// The port-name rules, case by case: what each name the user may give is opened as, and where
// that came from. Off Windows through a temporary device map; on Windows, where there is no
// map, the names go to the system as they are.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "device/PortName.h"

#ifndef _WIN32
#include "TempDeviceMap.h"
#endif

namespace flashmon::device {
namespace {

using Kind = PortTarget::Kind;
using Source = PortTarget::Source;

struct Case {
    const char* name;
    Kind kind;
    Source source;
    std::string target;
    std::optional<int> comNumber;
    // A network port's parsed URL as "scheme host port", or "bad" for a refused one.
    std::string url;
};

std::string Parsed(const PortTarget& port) {
    if (port.kind != Kind::Network) return port.url || !port.urlError.empty() ? "parsed, though no URL" : "";
    if (!port.url) return port.urlError == net::BadNetUrlMessage(port.target) ? "bad" : "bad: " + port.urlError;
    if (!port.urlError.empty()) return "parsed, yet refused: " + port.urlError;
    return std::string(port.url->rfc2217 ? "rfc2217 " : "socket ") + port.url->host + " " + port.url->port;
}

void Check(const Case& c) {
    const PortTarget port = ResolvePortName(c.name);
    const std::string where = std::string("name \"") + c.name + "\"";
    EXPECT_EQ(port.kind, c.kind) << where;
    EXPECT_EQ(port.source, c.source) << where;
    EXPECT_EQ(port.target, c.target) << where;
    EXPECT_EQ(port.comNumber, c.comNumber) << where;
    EXPECT_EQ(Parsed(port), c.url) << where;
}

// URLs are network ports as given on every platform, well formed or not.
TEST(PortName, UrlsAreNetworkPortsAsGiven) {
    const Case cases[] = {
        {"rfc2217://lab-host:2000", Kind::Network, Source::AsGiven, "rfc2217://lab-host:2000", {},
         "rfc2217 lab-host 2000"},
        {"SOCKET://[::1]:4001/", Kind::Network, Source::AsGiven, "SOCKET://[::1]:4001/", {}, "socket ::1 4001"},
        {"socket://host", Kind::Network, Source::AsGiven, "socket://host", {}, "bad"},
        {"rfc2217://host:65536", Kind::Network, Source::AsGiven, "rfc2217://host:65536", {}, "bad"},
    };
    for (const Case& c : cases) Check(c);
}

#ifndef _WIN32

class PortNameMap : public ::testing::Test {
protected:
    std::string Entry(int n) const { return map_.Link(n).string(); }
    void Write(int n, const std::string& text) const { std::ofstream(map_.Link(n)) << text; }

    test::TempDeviceMap map_;
};

TEST_F(PortNameMap, ComNamesGoThroughTheDeviceMap) {
    std::filesystem::create_symlink("/dev/ttyUSB0", map_.Link(1));
    std::filesystem::create_symlink("/nonexistent/ttyUSB9", map_.Link(8));
    std::filesystem::create_symlink("/dev/ttyACM3", map_.Link(256));
    Write(3, "  rfc2217://farm:7001 \r\nsocket://second-line:1\n");
    Write(4, "socket://farm\n");
    Write(5, "/dev/ttyUSB0\n");
    Write(6, "");
    Write(7, "\t\n");
    const Case cases[] = {
        // A link in the map, whatever the case and prefix of the name.
        {"COM1", Kind::Path, Source::DeviceMap, Entry(1), 1, ""},
        {"com1", Kind::Path, Source::DeviceMap, Entry(1), 1, ""},
        {"Com1", Kind::Path, Source::DeviceMap, Entry(1), 1, ""},
        {"\\\\.\\COM1", Kind::Path, Source::DeviceMap, Entry(1), 1, ""},
        {"COM256", Kind::Path, Source::DeviceMap, Entry(256), 256, ""},
        // A dangling link still wins: the open says "not found", not the fallback port.
        {"COM8", Kind::Path, Source::DeviceMap, Entry(8), 8, ""},
        // No entry: the PC's serial port of that number.
        {"COM2", Kind::Path, Source::SerialFallback, "/dev/ttyS1", 2, ""},
        {"\\\\.\\com10", Kind::Path, Source::SerialFallback, "/dev/ttyS9", 10, ""},
        // A regular file holding a URL on its first line makes the port a network one.
        {"COM3", Kind::Network, Source::DeviceMap, "rfc2217://farm:7001", 3, "rfc2217 farm 7001"},
        {"\\\\.\\COM4", Kind::Network, Source::DeviceMap, "socket://farm", 4, "bad"},
        // Any other file is opened as it stands (and refused as no serial device).
        {"COM5", Kind::Path, Source::DeviceMap, Entry(5), 5, ""},
        {"COM6", Kind::Path, Source::DeviceMap, Entry(6), 6, ""},
        {"COM7", Kind::Path, Source::DeviceMap, Entry(7), 7, ""},
        // No COM name: a path, opened as it stands.
        {"COM257", Kind::Path, Source::AsGiven, "COM257", {}, ""},
        {"COM0", Kind::Path, Source::AsGiven, "COM0", {}, ""},
        {"COM01", Kind::Path, Source::AsGiven, "COM01", {}, ""},
        {"COM", Kind::Path, Source::AsGiven, "COM", {}, ""},
        {"COM1x", Kind::Path, Source::AsGiven, "COM1x", {}, ""},
        {"xCOM1", Kind::Path, Source::AsGiven, "xCOM1", {}, ""},
        {"\\\\.\\/dev/ttyUSB0", Kind::Path, Source::AsGiven, "\\\\.\\/dev/ttyUSB0", {}, ""},
        {"/dev/ttyUSB1", Kind::Path, Source::AsGiven, "/dev/ttyUSB1", {}, ""},
        {"/dev/serial/by-id/usb-COM1", Kind::Path, Source::AsGiven, "/dev/serial/by-id/usb-COM1", {}, ""},
        {"", Kind::Path, Source::AsGiven, "", {}, ""},
    };
    for (const Case& c : cases) Check(c);
}

#else

TEST(PortName, WindowsNamesGoToTheSystemAsTheyAre) {
    const Case cases[] = {
        {"COM1", Kind::WindowsDevice, Source::AsGiven, "COM1", 1, ""},
        {"com7", Kind::WindowsDevice, Source::AsGiven, "com7", 7, ""},
        {"\\\\.\\COM12", Kind::WindowsDevice, Source::AsGiven, "\\\\.\\COM12", 12, ""},
        {"COM257", Kind::WindowsDevice, Source::AsGiven, "COM257", {}, ""},
        {"\\\\.\\CNCA0", Kind::WindowsDevice, Source::AsGiven, "\\\\.\\CNCA0", {}, ""},
    };
    for (const Case& c : cases) Check(c);
    // What the system is asked about: the name without the device prefix.
    EXPECT_EQ(ResolvePortName("\\\\.\\COM12").device, "COM12");
    EXPECT_EQ(ResolvePortName("COM3").device, "COM3");
}

#endif

}  // namespace
}  // namespace flashmon::device
