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

#include "DeviceMap.h"
#include "LastError.h"
#include "device/OpenDiagnosis.h"

namespace flashmon::device::posix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kListHint = "flashmon --list-ports shows the serial ports";

// What was tried: the path, and for a COM name how the device map led there.
std::string WhatWasTried(std::string_view Name, const std::string& Path) {
    if (Path == Name) return Path;
    std::string text = std::string(Name) + " (mapped to " + Path;
    std::error_code ec;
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
    if (const group* g = ::getgrgid(Gid)) return g->gr_name;
    return std::to_string(Gid);
}

bool SessionHasGroup(gid_t Gid) {
    if (::getegid() == Gid) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(got, 0), Gid) != groups.begin() + std::max(got, 0);
}

// The user is a member of the group in the group database (so a new login would have it).
bool UserListedInGroup(gid_t Gid) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw) return false;
    if (pw->pw_gid == Gid) return true;
    const std::string user = pw->pw_name;
    if (const group* g = ::getgrgid(Gid)) {
        for (char** member = g->gr_mem; member && *member; ++member) {
            if (user == *member) return true;
        }
    }
    return false;
}

std::string PermissionText(const std::string& What, const std::string& Path, const struct stat& St) {
    const gid_t gid = St.st_gid;
    const std::string group = GroupName(gid);
    std::string text = What + ": permission denied. ";
    if (SessionHasGroup(gid)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(St.st_mode & 07777));
        return text + "You are in its group '" + group + "', but its access rights (mode " + mode +
               ") do not let the group read and write it: ask whoever set up " + Path +
               " to give its group read and write access.";
    }
    if (UserListedInGroup(gid)) {
        return text + "The device belongs to group '" + group +
               "'; you were added to that group, but this login session does not have it yet: log out and "
               "log in again.";
    }
    return text + "The device belongs to group '" + group + "': add yourself to it (sudo adduser $USER " + group +
           ") and log in again.";
}

std::string Trim(std::string Text) {
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r' || Text.back() == ' ')) Text.pop_back();
    return Text;
}

}  // namespace

std::vector<std::string> DeviceHolders(dev_t Rdev, const std::string& ProcRoot) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator proc(ProcRoot, ec), end; !ec && proc != end; proc.increment(ec)) {
        const std::string pidText = proc->path().filename().string();
        if (pidText.empty() || !std::all_of(pidText.begin(), pidText.end(), ::isdigit)) continue;
        std::error_code fdError;
        for (fs::directory_iterator fd(proc->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            struct stat st {};
            if (::stat(fd->path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != Rdev) continue;
            std::ifstream comm(proc->path() / "comm");
            std::string command;
            std::getline(comm, command);
            found.emplace_back(std::stol(pidText), Trim(command));
            break;
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> holders;
    for (const auto& [pid, command] : found) {
        holders.push_back("PID " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")"));
    }
    return holders;
}

std::string ExplainOpenFailure(std::string_view Name, int OpenErrno) {
    const std::string path = ResolveDevicePath(Name);
    const std::string what = WhatWasTried(Name, path);
    if (path.empty()) return "no device was named. Name the port with --port DEVICE (" + std::string(kListHint) + ").";
    struct stat st {};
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
        return PermissionText(what, path, st);
    case EBUSY:
    case EWOULDBLOCK: {
        std::vector<std::string> holders;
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
    if (OpenErrno == 0 || OpenErrno == EISDIR || OpenErrno == ENOTTY || !S_ISCHR(st.st_mode)) {
        return what + " is not a serial device (it is " + KindOf(st) + "). Name a serial port with --port DEVICE (" +
               kListHint + ").";
    }
    return what + " could not be opened: " + std::strerror(OpenErrno) + ".";
}

}  // namespace flashmon::device::posix

namespace flashmon::device {

std::string ExplainNativeOpenFailure(std::string_view Name) {
    return posix::ExplainOpenFailure(Name, posix::LastOpenErrno());
}

}  // namespace flashmon::device
