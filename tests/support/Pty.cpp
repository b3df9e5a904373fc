/*
 * Opens a pseudo-terminal pair and leaves its slave closed, open as it came, or raw, by the
 * constructor's mode. A descriptor of -1 means closed, so closing may be repeated and the
 * destructor may follow it.
 */
#include "Pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace flashmon::test {

Pty::Pty(SlaveSide Mode) {
    char name[256] = {};
    if (::openpty(&FMaster, &FSlave, name, nullptr, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    // Kept because the slave can be opened again by path while the master stays open.
    FSlavePath = name;
    ::fcntl(FMaster, F_SETFD, FD_CLOEXEC);
    if (Mode == SlaveSide::Closed) {
        ::close(FSlave);
        FSlave = -1;
        return;
    }
    ::fcntl(FSlave, F_SETFD, FD_CLOEXEC);
    if (Mode == SlaveSide::Open) return;
    termios raw{};
    ::tcgetattr(FSlave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(FSlave, TCSANOW, &raw);
}

Pty::~Pty() { Close(); }

void Pty::SetMasterNonBlocking() { ::fcntl(FMaster, F_SETFL, O_NONBLOCK); }

void Pty::CloseMaster() {
    if (FMaster >= 0) ::close(FMaster);
    FMaster = -1;
}

void Pty::Close() {
    CloseMaster();
    if (FSlave >= 0) ::close(FSlave);
    FSlave = -1;
}

}  // namespace flashmon::test
