#include "PortList.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace flashmon::device::posix {

namespace fs = std::filesystem;

namespace {

// The first line of a sysfs attribute, without its line break; empty when it cannot be read.
std::string Attribute(const fs::path& File) {
    std::ifstream in(File);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

fs::path Canonical(const fs::path& Path) {
    std::error_code ec;
    fs::path real = fs::canonical(Path, ec);
    return ec ? fs::path() : real;
}

bool Exists(const fs::path& Path) {
    std::error_code ec;
    return fs::exists(Path, ec);
}

// "ttyS2" before "ttyS10": digit runs compare as numbers.
bool NaturalLess(const std::string& A, const std::string& B) {
    std::size_t i = 0, j = 0;
    while (i < A.size() && j < B.size()) {
        if (std::isdigit(static_cast<unsigned char>(A[i])) && std::isdigit(static_cast<unsigned char>(B[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < A.size() && std::isdigit(static_cast<unsigned char>(A[ei]))) ++ei;
            while (ej < B.size() && std::isdigit(static_cast<unsigned char>(B[ej]))) ++ej;
            const std::string na = A.substr(i, ei - i), nb = B.substr(j, ej - j);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (A[i] != B[j]) return A[i] < B[j];
            ++i;
            ++j;
        }
    }
    return A.size() - i < B.size() - j;
}

// The USB device above a tty's device: the nearest folder up the tree with idVendor.
void FillUsb(const fs::path& Device, const fs::path& SysRoot, PortInfo& Port) {
    for (fs::path dir = Device; !dir.empty() && dir != SysRoot && dir != dir.root_path();
         dir = dir.parent_path()) {
        if (Exists(dir / "idVendor") && Exists(dir / "idProduct")) {
            Port.UsbId = Attribute(dir / "idVendor") + ":" + Attribute(dir / "idProduct");
            Port.Serial = Attribute(dir / "serial");
            Port.Product = Attribute(dir / "product");
            return;
        }
    }
}

// The driver of a tty's device. Since Linux 6.5 a serial-core port's device is a "port" under a
// "ctrl", both on the serial-base bus and bound to drivers of those names; the driver that
// tells the hardware apart (serial8250, a PnP or PCI serial driver) is the one of the device
// they hang under.
std::string DriverOf(const fs::path& Device, const fs::path& SysRoot) {
    for (fs::path dir = Device; !dir.empty() && dir != SysRoot && dir != dir.root_path(); dir = dir.parent_path()) {
        const fs::path driver = Canonical(dir / "driver");
        // The bus from the device's subsystem link, or from where its driver sits:
        // <sys>/bus/<bus>/drivers/<driver>.
        fs::path bus = Canonical(dir / "subsystem");
        if (bus.empty() && !driver.empty()) bus = driver.parent_path().parent_path();
        if (bus.filename() == "serial-base") continue;
        return driver.empty() ? std::string() : driver.filename().string();
    }
    return {};
}

}  // namespace

std::vector<PortInfo> ListPorts(const std::string& SysRoot, const std::string& DevRoot) {
    std::vector<PortInfo> ports;
    const fs::path sysRoot = Canonical(SysRoot);
    std::error_code ec;
    fs::directory_iterator ttys(fs::path(SysRoot) / "class" / "tty", ec);
    if (ec) return ports;

    // The stable names, each with the node it points at.
    std::vector<std::pair<fs::path, fs::path>> byId;
    fs::directory_iterator links(fs::path(DevRoot) / "serial" / "by-id", ec);
    if (!ec) {
        for (const fs::directory_entry& link : links) byId.emplace_back(link.path(), Canonical(link.path()));
        std::sort(byId.begin(), byId.end());
    }

    for (const fs::directory_entry& tty : ttys) {
        const fs::path device = Canonical(tty.path() / "device");
        if (device.empty()) continue;  // a virtual terminal, a pty, the console
        const std::string type = Attribute(tty.path() / "type");
        if (type == "0") continue;  // a serial-core port with no UART behind it
        PortInfo port;
        const std::string name = tty.path().filename().string();
        port.Node = (fs::path(DevRoot) / name).string();
        port.Name = port.Node;
        port.Driver = DriverOf(device, sysRoot);
        FillUsb(device, sysRoot, port);
        const fs::path node = Canonical(port.Node);
        for (const auto& [link, target] : byId) {
            if (!node.empty() && target == node) {
                port.Name = link.string();
                break;
            }
        }
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo& A, const PortInfo& B) { return NaturalLess(A.Node, B.Node); });
    return ports;
}

}  // namespace flashmon::device::posix

namespace flashmon::device {

std::vector<PortInfo> ListPorts() { return posix::ListPorts("/sys", "/dev"); }

}  // namespace flashmon::device
