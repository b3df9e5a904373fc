/*
 * Checks how port names turn into device paths and that a mapped name really opens its device.
 * Each test gets its own temporary folder of COM links and adds the symlinks it needs. Names are
 * then resolved directly, or opened through the device services with a pty standing in for the
 * serial port.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Pty.h"
#include "TempDeviceMap.h"
#include "device/DeviceServices.h"
#include "device/PortName.h"
#include "device/posix/DeviceMap.h"

namespace fs = std::filesystem;
using namespace flashmon::device;
using namespace flashmon::device::posix;

namespace {

// A temporary XDG_CONFIG_HOME with a dosdevices folder, put back afterwards.
class DeviceMapTest : public ::testing::Test {
protected:
    // Gives the path for COMn only; the test creates the symlink there itself.
    fs::path Link(int n) { return map_.Link(n); }

    flashmon::test::TempDeviceMap map_;
};

TEST_F(DeviceMapTest, NamesResolveThroughTheMapOrToTheSerialPorts) {
    fs::create_symlink("/dev/ttyUSB0", Link(1));
    fs::create_symlink("/dev/ttyACM3", Link(256));
    struct Case {
        const char* name;
        std::string path;
    };
    // A mapped name yields the link itself, not what it points to. An unmapped one counts from
    // zero, so COM2 gives /dev/ttyS1 and com10 gives /dev/ttyS9. Names outside COM1 to COM256, or
    // with a leading zero, come back unchanged.
    const Case cases[] = {
        {"COM1", Link(1)},
        {"com1", Link(1)},
        {"Com1", Link(1)},
        {"\\\\.\\COM1", Link(1)},
        {"COM256", Link(256)},
        {"COM2", "/dev/ttyS1"},
        {"\\\\.\\com10", "/dev/ttyS9"},
        {"COM257", "COM257"},
        {"COM0", "COM0"},
        {"COM01", "COM01"},
        {"COM", "COM"},
        {"COM1x", "COM1x"},
        {"/dev/ttyUSB1", "/dev/ttyUSB1"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ResolvePortName(c.name).target, c.path) << "name \"" << c.name << "\"";
}

TEST_F(DeviceMapTest, WithoutXdgTheMapLivesInHomeConfig) {
    // Removes the variable the fixture has set, so the lookup has to fall back to HOME.
    unsetenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(DosDevicesFolder(), std::string(home) + "/.config/flashmon/dosdevices");
}

TEST_F(DeviceMapTest, ComNameOpensTheMappedPty) {
    const flashmon::test::Pty board(flashmon::test::Pty::SlaveSide::Closed);
    fs::create_symlink(board.SlavePath(), Link(7));
    // A dangling link: creating it succeeds, and only the open below fails.
    fs::create_symlink("/nonexistent/ttyUSB9", Link(8));
    DeviceServices& s = PlatformDeviceServices();

    HANDLE h = s.CreateFileA("com7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << s.GetLastError();
    EXPECT_EQ(s.GetFileType(h), FILE_TYPE_CHAR);
    EXPECT_TRUE(s.CloseHandle(h));

    // A mapping to a device that is not there: not found, not the fallback port.
    EXPECT_EQ(s.CreateFileA("COM8", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(s.GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
