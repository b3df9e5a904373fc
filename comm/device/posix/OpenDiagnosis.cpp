/*
 * Turns a failed open into a sentence that says what is wrong and what the user can do.
 * ExplainOpenFailure resolves the port name and looks at the path afresh with stat; if that fails,
 * its errno decides the text, otherwise the errno of the open does. A refusal goes to
 * ExplainPermissionDenied, which weighs the node's mode and owner against the user's groups, and a
 * busy port goes to DeviceHolders, which searches the process folders. The answer thus describes
 * the system at the time of the call, which may have changed since the open failed.
 */
#include "OpenDiagnosis.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "ErrorCodes.h"
#include "device/OpenDiagnosis.h"
#include "device/PortName.h"

namespace flashmon::device::posix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kListHint = "flashmon --list-ports shows the serial ports";

// What was tried: the path, and for a COM name how the device map led there.
std::string WhatWasTried(std::string_view Name, const PortTarget& Port) {
    const std::string& Path = Port.target;
    if (Port.source == PortTarget::Source::AsGiven) return Path;
    std::string text = std::string(Name) + " (mapped to " + Path;
    std::error_code ec;
    // Follows one link, giving for instance "com3 (mapped to /home/u/com3 -> /dev/ttyUSB0)". If
    // the link cannot be read, the arrow is left out.
    if (fs::is_symlink(Path, ec)) {
        const fs::path target = fs::read_symlink(Path, ec);
        if (!ec) text += " -> " + target.string();
    }
    return text + ")";
}

std::string KindOf(const struct stat& St) {
    if (S_ISREG(St.st_mode)) return "a regular file";
    if (S_ISDIR(St.st_mode)) return "a folder";
    if (S_ISFIFO(St.st_mode)) return "a pipe";
    if (S_ISSOCK(St.st_mode)) return "a socket";
    if (S_ISBLK(St.st_mode)) return "a block device";
    if (S_ISCHR(St.st_mode)) return "a character device that is no terminal";
    return "not a device";
}

std::string GroupName(gid_t Gid) {
    // The record belongs to the C library and a later lookup may overwrite it, so the name is
    // copied out at once. An id without an entry is shown as its number.
    if (const group* g = ::getgrgid(Gid)) return g->gr_name;
    return std::to_string(Gid);
}

std::string UserName(uid_t Uid) {
    if (const passwd* pw = ::getpwuid(Uid)) return pw->pw_name;
    return std::to_string(Uid);
}

std::string ModeText(mode_t Mode) {
    char text[8];
    // The mask drops the file type bits: a character device with st_mode 020660 gives "0660".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(Mode & 07777));
    return text;
}

// The name a udev rule matches the device by: its node's name under /dev.
std::string KernelName(const std::string& Path) {
    // Resolves links first, so a comN link to /dev/ttyUSB0 gives "ttyUSB0". If that fails, the
    // path is used as it stands; outside /dev the last component is taken.
    std::error_code ec;
    const fs::path real = fs::canonical(Path, ec);
    const std::string node = ec ? Path : real.string();
    if (node.rfind("/dev/", 0) == 0) return node.substr(5);
    return fs::path(node).filename().string();
}

std::string Trim(std::string Text) {
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r' || Text.back() == ' ')) Text.pop_back();
    return Text;
}

}  // namespace

// Session groups are those this process runs with and so decide access now. Listed groups come
// from the user database; a group found only there takes effect at the next login.
bool Opener::InSession(gid_t Gid) const {
    return std::find(SessionGroups.begin(), SessionGroups.end(), Gid) != SessionGroups.end();
}

bool Opener::Listed(gid_t Gid) const {
    return std::find(ListedGroups.begin(), ListedGroups.end(), Gid) != ListedGroups.end();
}

Opener CurrentOpener() {
    Opener who;
    // Effective ids, because open() is checked against those and not the real ones. The effective
    // group is added by hand since getgroups need not include it.
    who.Uid = ::geteuid();
    who.SessionGroups.push_back(::getegid());
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(n));
        const int got = ::getgroups(n, groups.data());
        if (got > 0) who.SessionGroups.insert(who.SessionGroups.end(), groups.begin(), groups.begin() + got);
    }
    if (const passwd* pw = ::getpwuid(who.Uid)) {
        const std::string user = pw->pw_name;
        const gid_t primary = pw->pw_gid;
        int count = 64;
        std::vector<gid_t> groups;
        // When the buffer is too small, getgrouplist returns -1 and puts the needed size in count,
        // so the next round fits: with 70 groups the first try at 64 fails and the second takes
        // 70. The limit ends the loop if the size never settles.
        for (int tries = 0; tries < 4; ++tries) {
            groups.resize(static_cast<std::size_t>(count));
            if (::getgrouplist(user.c_str(), primary, groups.data(), &count) >= 0) {
                groups.resize(static_cast<std::size_t>(count));
                break;
            }
            groups.clear();  // count now says how many there are
        }
        // Reached without a list when no try succeeded; the primary group from the user's entry is
        // known in any case.
        if (groups.empty()) groups.push_back(primary);
        who.ListedGroups = std::move(groups);
    }
    return who;
}

PortGroup UsualPortGroup() {
    for (const char* name : {"dialout", "uucp"}) {
        if (const group* g = ::getgrnam(name)) return {name, g->gr_gid};
    }
    // Neither group exists here: the name still serves for the advice, and the empty id keeps
    // callers from testing membership.
    return {"dialout", std::nullopt};
}

// Picks the advice from its arguments alone, in the order the checks below need. For a node
// root:dialout with mode 0660 and a user outside the group, rw is the others' bits, which are
// missing; the group has both of its bits, so the answer is to log in again if the user is already
// listed in dialout, else to join it.
std::string ExplainPermissionDenied(const std::string& What, const std::string& Path, const struct stat& St,
                                    const Opener& Who, const PortGroup& Ports) {
    const mode_t mode = St.st_mode;
    const gid_t gid = St.st_gid;
    const std::string group = GroupName(gid), modeText = ModeText(mode);
    const bool own = St.st_uid == Who.Uid, inGroup = Who.InSession(gid);
    // The classic rule: the owner's bits for the owner, else the group's for its members,
    // else the others'.
    const mode_t rw = own ? S_IRUSR | S_IWUSR : inGroup ? S_IRGRP | S_IWGRP : S_IROTH | S_IWOTH;
    const std::string text = What + ": permission denied. ";
    // Both bits are required, so a device that can be read but not written counts as refused.
    if ((mode & rw) == rw) {
        return text + "Its access rights (mode " + modeText +
               ") let you read and write it, so something beyond them refuses you (an access control list or a "
               "security module): ask whoever set up " + Path + ".";
    }
    // The owner is judged by the owner's bits alone, even when the group's would allow access, so
    // this comes before the group test.
    if (own) {
        return text + "It is yours, but its access rights (mode " + modeText +
               ") do not let you read and write it: chmod u+rw " + Path + ".";
    }
    if (inGroup) {
        return text + "You are in its group '" + group + "', but its access rights (mode " + modeText +
               ") do not let the group read and write it: ask whoever set up " + Path +
               " to give its group read and write access.";
    }
    // Joining root would hand out far more than the device.
    const bool groupMayUse = gid != 0 && (mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // The session lacks the group at this point, as inGroup has returned above; being listed
    // therefore means the login predates the membership.
    if (groupMayUse && Who.Listed(gid)) {
        return text + "The device belongs to group '" + group +
               "'; you were added to that group, but this login session does not have it yet: log out and "
               "log in again.";
    }
    if (groupMayUse) {
        return text + "The device belongs to group '" + group + "': add yourself to it (sudo adduser $USER " + group +
               ") and log in again.";
    }
    std::string advice = text + "Its access rights (mode " + modeText + ", owner '" + UserName(St.st_uid) +
                         "', group '" + group + "') let no group you could join read and write it: ask its owner "
                         "for access, or give it to a group with a udev rule such as SUBSYSTEM==\"tty\", KERNEL==\"" +
                         KernelName(Path) + "\", MODE=\"0660\", GROUP=\"" + Ports.Name +
                         "\" in a file under /etc/udev/rules.d, then plug it in again";
    // Someone whose session already has the port group needs just the udev rule, so the joining
    // step is left off.
    if (Ports.Gid && Who.InSession(*Ports.Gid)) return advice + ".";
    return advice + " and join that group (sudo adduser $USER " + Ports.Name + ", then log in again).";
}

// Finds processes with the device open by comparing device numbers, not paths, so a holder that
// opened it under another name or through a link is found too. Processes whose fd folder cannot be
// read are passed over, and an empty result does not prove that nobody holds it.
std::vector<std::string> DeviceHolders(dev_t Rdev, const std::string& ProcRoot) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator proc(ProcRoot, ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pidText = proc->path().filename().string();
        if (pidText.empty() || !std::all_of(pidText.begin(), pidText.end(), ::isdigit)) continue;
        // Separate from ec, so that a process that has ended or denies access stops its own inner
        // loop and not the whole scan.
        std::error_code fdError;
        for (fs::directory_iterator fd(proc->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            struct stat st {};
            if (::stat(fd->path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != Rdev) continue;
            std::ifstream comm(proc->path() / "comm");
            std::string command;
            std::getline(comm, command);
            found.emplace_back(std::stol(pidText), Trim(command));
            // One match is enough; a process with several descriptors on the device is listed
            // once.
            break;
        }
    }
    // Sorted while the PIDs are still numbers, so 9 comes before 10.
    std::sort(found.begin(), found.end());
    std::vector<std::string> holders;
    for (const auto& [pid, command] : found) {
        holders.push_back("PID " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")"));
    }
    return holders;
}

std::string ExplainOpenFailure(std::string_view Name, int OpenErrno) {
    const PortTarget port = ResolvePortName(Name);
    const std::string& path = port.target;
    const std::string what = WhatWasTried(Name, port);
    if (path.empty()) return "no device was named. Name the port with --port DEVICE (" + std::string(kListHint) + ").";
    struct stat st {};
    // stat follows links, so a comN link whose target is gone is reported as not existing.
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            return what + " does not exist. Plug the device in, or name the port with --port DEVICE (" +
                   kListHint + ").";
        }
        if (err == EACCES) {
            return what + ": permission denied on a folder on its path. Ask for access to " + path + ".";
        }
        return what + " could not be looked at: " + std::strerror(err) + ".";
    }
    switch (OpenErrno) {
    case EACCES:
    case EPERM:
        return ExplainPermissionDenied(what, path, st, CurrentOpener(), UsualPortGroup());
    case EBUSY:
    case EWOULDBLOCK: {
        std::vector<std::string> holders;
        // st_rdev identifies a device only for device nodes, so other files are not searched for.
        if (S_ISCHR(st.st_mode)) holders = DeviceHolders(st.st_rdev);
        if (holders.empty()) {
            return what + " is busy: another program holds it open (which one could not be seen; sudo fuser -v " +
                   path + " shows it). Close that program, or name another port with --port DEVICE.";
        }
        std::string list;
        for (const std::string& h : holders) list += (list.empty() ? "" : ", ") + h;
        return what + " is busy: another program holds it open: " + list +
               ". Close that program, or name another port with --port DEVICE.";
    }
    case EIO:
    case ENXIO:
    case ENODEV:
        return what + " has no serial hardware behind it: the device node exists, but no port answers. Check "
               "that the adapter is plugged in, or name another port with --port DEVICE (" + kListHint + ").";
    default:
        break;
    }
    // Something that is no character device is explained by its kind, whatever errno is left over
    // here. ENOTTY on a character device lands here as well, and KindOf then calls it one that is
    // no terminal.
    if (OpenErrno == 0 || OpenErrno == EISDIR || OpenErrno == ENOTTY || !S_ISCHR(st.st_mode)) {
        return what + " is not a serial device (it is " + KindOf(st) + "). Name a serial port with --port DEVICE (" +
               kListHint + ").";
    }
    return what + " could not be opened: " + std::strerror(OpenErrno) + ".";
}

}  // namespace flashmon::device::posix

namespace flashmon::device {

// Pairs the stored error of the last open with the name given here, so call it for the same port
// and before another open is tried.
std::string ExplainNativeOpenFailure(std::string_view Name) {
    return posix::ExplainOpenFailure(Name, LastOpenFailure().error);
}

}  // namespace flashmon::device
