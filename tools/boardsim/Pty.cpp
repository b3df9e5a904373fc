#include "Pty.h"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace boardsim {

namespace {

std::runtime_error sysError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void makeDirs(const std::string& path) {
    std::string part;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        part = path.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throw sysError("mkdir " + part);
    }
}

}  // namespace

Pty::Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) throw sysError("posix_openpt");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw sysError("grantpt/unlockpt");
    const char* name = ::ptsname(master_);
    if (!name) throw sysError("ptsname");
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw sysError("open " + slavePath_);
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) throw sysError("tcgetattr");
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B57600);
    ::cfsetospeed(&t, B57600);
    if (::tcsetattr(slave_, TCSANOW, &t) != 0) throw sysError("tcsetattr");
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) throw sysError("fcntl");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Watched only after our own open, so that every open seen is another's.
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && ::inotify_add_watch(watch_, slavePath_.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
}

void Pty::takeOpenings() {
    if (watch_ < 0) return;
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    while (::read(watch_, buf, sizeof buf) > 0) changed = true;
    // The events only say that something opened or closed the line: the kernel merges an event
    // into an identical one still queued, so two opens close together read as one, and a count
    // of them drifts (a console that still has the line open then looked gone). Who has it
    // open is counted afresh instead.
    if (changed) openers_ = countOpeners();
}

int Pty::countOpeners() const {
    struct stat line {};
    if (::stat(slavePath_.c_str(), &line) != 0) return 0;
    const std::string self = std::to_string(::getpid());
    int openers = 0;
    DIR* procs = ::opendir("/proc");
    if (procs == nullptr) return 1;  // cannot tell: someone may be listening
    while (const dirent* proc = ::readdir(procs)) {
        const std::string pid = proc->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;  // gone, or not ours to look at
        while (const dirent* fd = ::readdir(fds)) {
            struct stat target {};
            if (fd->d_name[0] == '.') continue;
            if (::stat((fdDir + "/" + fd->d_name).c_str(), &target) == 0 && S_ISCHR(target.st_mode) &&
                target.st_rdev == line.st_rdev) {
                ++openers;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(procs);
    return openers;
}

void Pty::dropUnread() {
    if (slave_ >= 0) ::tcflush(slave_, TCIFLUSH);
}

Pty::~Pty() { close(); }

void Pty::close() {
    if (watch_ >= 0) ::close(watch_);
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    watch_ = slave_ = master_ = -1;
}

void Pty::holdLine(bool hold) {
    if (slave_ >= 0) ::tcflow(slave_, hold ? TCOOFF : TCOON);
}

std::string mapComPort(const std::string& dir, unsigned n, const std::string& target) {
    makeDirs(dir);
    const std::string link = dir + "/com" + std::to_string(n);
    struct stat st{};
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        throw std::runtime_error(link + " exists and is not a link; leaving it alone");
    // Made under another name and renamed over, so a console never finds the entry missing.
    const std::string tmp = link + ".boardsim." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) throw sysError("symlink " + tmp);
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        throw sysError("rename to " + link);
    }
    return link;
}

void unmapComPort(const std::string& link, const std::string& target) {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return;
    buf[n] = '\0';
    if (target == buf) ::unlink(link.c_str());
}

}  // namespace boardsim
