// Why a device could not be opened, from the errno of the failed open and what the file
// system says about the device: its existence, kind, owning group and the processes that hold
// it open. Nothing here opens the device.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flashmon::device::posix {

// Name as given (a COM name goes through the device map); OpenErrno the errno of the failed
// open, or 0 when the open succeeded but the device was refused as no serial device.
std::string ExplainOpenFailure(std::string_view Name, int OpenErrno);

// Whoever was refused a device, as far as its access rights go.
struct Opener {
    uid_t Uid = 0;
    std::vector<gid_t> SessionGroups;  // the groups this login session has
    std::vector<gid_t> ListedGroups;   // the groups the group database gives the user: a new login has them
    bool InSession(gid_t Gid) const;
    bool Listed(gid_t Gid) const;
};
// This process.
Opener CurrentOpener();
// The group serial ports are usually given to here: dialout, or uucp where only that exists.
struct PortGroup {
    std::string Name;
    std::optional<gid_t> Gid;  // none when this machine has no such group
};
PortGroup UsualPortGroup();

// What to do about a denied open of the device at Path (What names it as the user gave it),
// St from its stat. A group is suggested only when it may read and write the device, and
// never root.
std::string ExplainPermissionDenied(const std::string& What, const std::string& Path, const struct stat& St,
                                    const Opener& Who, const PortGroup& Ports);

// The processes holding the character device Rdev open, each as "PID n (command)", found the
// way fuser finds them: through the fd links under ProcRoot. Processes we may not look into
// are missing.
std::vector<std::string> DeviceHolders(dev_t Rdev, const std::string& ProcRoot = "/proc");

}  // namespace flashmon::device::posix
