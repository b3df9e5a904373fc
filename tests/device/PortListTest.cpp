// The serial ports as sysfs shows them, on a tree built the way the kernel builds it: a USB
// adapter with a by-id link, a modem-class USB device without one, PC ports with and without a
// UART behind them (also as Linux 6.5 and later lay them out), and a virtual terminal.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "device/PortList.h"
#include "device/posix/PortList.h"

namespace fs = std::filesystem;
using namespace flashmon::device;

namespace {

class PortListTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/flashmon-ports-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        sys_ = root_ / "sys";
        dev_ = root_ / "dev";
        fs::create_directories(sys_ / "class" / "tty");
        fs::create_directories(dev_);
    }
    void TearDown() override { fs::remove_all(root_); }

    static void Write(const fs::path& File, const std::string& Text) {
        fs::create_directories(File.parent_path());
        std::ofstream(File) << Text << "\n";
    }
    void Driver(const fs::path& Device, const std::string& Name) {
        const fs::path driver = sys_ / "bus" / "drivers" / Name;
        fs::create_directories(driver);
        fs::create_symlink(fs::relative(driver, Device), Device / "driver");
    }
    // Device on Bus, bound to the bus's driver Name, each link as the kernel makes it.
    void Bound(const fs::path& Device, const std::string& Bus, const std::string& Name) {
        const fs::path bus = sys_ / "bus" / Bus, driver = bus / "drivers" / Name;
        fs::create_directories(driver);
        fs::create_directories(Device);
        fs::create_symlink(fs::relative(bus, Device), Device / "subsystem");
        fs::create_symlink(fs::relative(driver, Device), Device / "driver");
    }
    // A tty whose class entry links to Device/tty/Name (or to a virtual one when Device is empty).
    void Tty(const std::string& Name, const fs::path& Device, const std::string& Type = "") {
        const fs::path tty = (Device.empty() ? sys_ / "devices" / "virtual" / "tty" : Device / "tty") / Name;
        fs::create_directories(tty);
        if (!Device.empty()) fs::create_symlink(fs::relative(Device, tty), tty / "device");
        if (!Type.empty()) Write(tty / "type", Type);
        fs::create_symlink(fs::relative(tty, sys_ / "class" / "tty"), sys_ / "class" / "tty" / Name);
        Write(dev_ / Name, "");
    }
    fs::path UsbDevice(const std::string& Path, const std::string& Vendor, const std::string& Product,
                       const std::string& Serial, const std::string& Text) {
        const fs::path usb = sys_ / "devices" / "pci0000:00" / "0000:00:14.0" / Path;
        Write(usb / "idVendor", Vendor);
        Write(usb / "idProduct", Product);
        if (!Serial.empty()) Write(usb / "serial", Serial);
        Write(usb / "product", Text);
        return usb;
    }

    fs::path root_, sys_, dev_;
};

TEST_F(PortListTest, ListsEachPortWithItsStableNameDriverAndUsbDetails) {
    // An FTDI adapter: the tty's device is the usb-serial port under the interface.
    const fs::path ftdi = UsbDevice("usb1/1-2", "0403", "6001", "A50285BI", "FT232R USB UART");
    const fs::path ftdiPort = ftdi / "1-2:1.0" / "ttyUSB0";
    fs::create_directories(ftdiPort);
    Driver(ftdiPort, "ftdi_sio");
    Tty("ttyUSB0", ftdiPort);
    fs::create_directories(dev_ / "serial" / "by-id");
    const fs::path byId = dev_ / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    fs::create_symlink("../../ttyUSB0", byId);
    // A CDC ACM board: the tty's device is the interface itself; no serial number, no link.
    const fs::path acm = UsbDevice("usb1/1-3", "2e8a", "000a", "", "Pico") / "1-3:1.0";
    fs::create_directories(acm);
    Driver(acm, "cdc_acm");
    Tty("ttyACM0", acm);
    // PC ports: a UART at ttyS0 and ttyS10, none behind ttyS1.
    for (const char* name : {"serial8250:0.0", "serial8250:0.1", "serial8250:0.10"}) {
        const fs::path port = sys_ / "devices" / "platform" / "serial8250" / name;
        fs::create_directories(port);
        Driver(port, "serial8250");
    }
    Tty("ttyS0", sys_ / "devices/platform/serial8250/serial8250:0.0", "4");
    Tty("ttyS1", sys_ / "devices/platform/serial8250/serial8250:0.1", "0");
    Tty("ttyS10", sys_ / "devices/platform/serial8250/serial8250:0.10", "4");
    Tty("tty0", {});

    std::vector<std::string> lines;
    for (const PortInfo& port : posix::ListPorts(sys_.string(), dev_.string())) lines.push_back(FormatPort(port));
    const std::string d = dev_.string();
    const std::vector<std::string> expected = {
        d + "/ttyACM0  driver=cdc_acm  usb=2e8a:000a  product=\"Pico\"",
        d + "/ttyS0  driver=serial8250",
        d + "/ttyS10  driver=serial8250",
        byId.string() + "  " + d + "/ttyUSB0  driver=ftdi_sio  usb=0403:6001  serial=A50285BI  product=\"FT232R USB UART\"",
    };
    EXPECT_EQ(lines, expected);
}

// Since Linux 6.5 a PC port's tty hangs under a "port" and a "ctrl" device of the serial-base
// bus, bound to drivers of those names; the driver shown is the one of the UART's own device.
TEST_F(PortListTest, APortOnTheSerialBaseBusShowsTheDriverOfItsUart) {
    const fs::path platform = sys_ / "devices" / "platform" / "serial8250";
    Bound(platform, "platform", "serial8250");
    Bound(platform / "serial8250:0", "serial-base", "ctrl");
    Bound(platform / "serial8250:0" / "serial8250:0.1", "serial-base", "port");
    Tty("ttyS1", platform / "serial8250:0" / "serial8250:0.1", "4");
    // A port the firmware describes: a PnP device bound to the PnP serial driver.
    const fs::path pnp = sys_ / "devices" / "pnp0" / "00:01";
    Bound(pnp, "pnp", "serial");
    Bound(pnp / "00:01:0", "serial-base", "ctrl");
    Bound(pnp / "00:01:0" / "00:01:0.0", "serial-base", "port");
    Tty("ttyS0", pnp / "00:01:0" / "00:01:0.0", "4");

    std::vector<std::string> lines;
    for (const PortInfo& port : posix::ListPorts(sys_.string(), dev_.string())) lines.push_back(FormatPort(port));
    const std::string d = dev_.string();
    EXPECT_EQ(lines, (std::vector<std::string>{d + "/ttyS0  driver=serial", d + "/ttyS1  driver=serial8250"}));
}

TEST_F(PortListTest, NoTreeNoPorts) {
    EXPECT_TRUE(posix::ListPorts((root_ / "absent").string(), dev_.string()).empty());
}

}  // namespace
