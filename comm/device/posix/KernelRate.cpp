/*
 * Reads and writes line settings through the kernel's termios2 ioctls, where a rate is a plain
 * number instead of a Bnnn code. Outside Linux the functions return false, which sends callers to
 * their <termios.h> fallback or makes them refuse the rate.
 */
#include "KernelRate.h"

#include <cstring>

#if defined(__linux__)
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace flashmon::device::posix {

#if defined(__linux__)

static_assert(sizeof(termios2) <= sizeof(KernelLineState::bytes));

bool SaveKernelLineState(int fd, KernelLineState& state) {
    termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    std::memcpy(state.bytes, &t, sizeof t);
    return true;
}

bool RestoreKernelLineState(int fd, const KernelLineState& state) {
    termios2 t {};
    std::memcpy(&t, state.bytes, sizeof t);
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool SetKernelRate(int fd, unsigned rate) {
    termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    // The input rate has its own copy of the CBAUD bits, IBSHIFT higher. Both copies are cleared
    // before BOTHER goes in, since leftover bits would select another rate code and c_ispeed or
    // c_ospeed would not count.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool ReadKernelRate(int fd, unsigned& rate) {
    termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    rate = t.c_ospeed;
    return true;
}

#else  // no arbitrary rates here: only the standard ones, through <termios.h>

bool SaveKernelLineState(int, KernelLineState&) { return false; }
bool RestoreKernelLineState(int, const KernelLineState&) { return false; }
bool SetKernelRate(int, unsigned) { return false; }
bool ReadKernelRate(int, unsigned&) { return false; }

#endif

}  // namespace flashmon::device::posix
