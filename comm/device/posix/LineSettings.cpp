/*
 * Translates between a DCB and termios, and applies a DCB so that it takes effect as a whole or is
 * rolled back. ApplyControlBlock checks the block, saves the current state, writes the result of
 * ToTermios, sets a rate without a Bnnn constant through the kernel call, then reads the device
 * back and compares. ReadControlBlock goes the other way through FromTermios, which overlays the
 * caller's DCB because termios cannot express all of its fields. On a virtual line, rate and
 * format are left out of both the comparison and the overlay.
 */
#include "LineSettings.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>

#include "KernelRate.h"
#include "ErrorCodes.h"

#ifndef CMSPAR
#define CMSPAR 0  // no mark/space parity on this system: such settings are refused below
#endif

namespace flashmon::device::posix {

namespace {

struct StandardRate {
    unsigned rate;
    speed_t speed;
};

constexpr StandardRate kStandardRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800}, {921600, B921600},
#endif
};

bool StandardSpeed(unsigned rate, speed_t& speed) {
    for (const StandardRate& r : kStandardRates) {
        if (r.rate == rate) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

// 0 stands for a speed that is not in the table; CurrentRate reports that as a failure.
unsigned RateOfSpeed(speed_t speed) {
    for (const StandardRate& r : kStandardRates) {
        if (r.speed == speed) return r.rate;
    }
    return 0;
}

// Drivers round a rate to what their clock divides to; within 3 % counts as taken.
bool CloseEnough(unsigned actual, unsigned wanted) {
    unsigned long diff = actual > wanted ? actual - wanted : wanted - actual;
    // Multiplied out to avoid rounding in a division. For 115200 wanted the limit is 345600: an
    // actual 117647 is off by 2447 (244700) and passes, 111111 is off by 4089 (408900) and does
    // not.
    return diff * 100 <= static_cast<unsigned long>(wanted) * 3;
}

// Asks the kernel first, because a rate set through BOTHER has no entry in the table and would
// come out of the fallback as 0.
bool CurrentRate(int fd, const termios& t, unsigned& rate) {
    if (ReadKernelRate(fd, rate)) return true;
    rate = RateOfSpeed(cfgetospeed(&t));
    return rate != 0;
}

// These two masks name the bits that ToTermios decides and that ApplyControlBlock compares after
// writing. A flag handled in one place but missing here would go unchecked.
constexpr tcflag_t kFormatFlags = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;
constexpr tcflag_t kInputFlags = INPCK | IXON | IXOFF;

tcflag_t SizeFlag(BYTE byteSize) {
    switch (byteSize) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

}  // namespace

bool MakeRaw(int fd) {
    termios t {};
    if (tcgetattr(fd, &t) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;  // an empty non-blocking read then says EAGAIN, and 0 means hang-up
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

DWORD CheckControlBlock(const DCB& dcb) {
    if (dcb.BaudRate == 0) return ERROR_INVALID_PARAMETER;
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8) return ERROR_INVALID_PARAMETER;
    if (dcb.Parity > SPACEPARITY) return ERROR_INVALID_PARAMETER;
    // With CMSPAR defined as 0, ToTermios would turn mark into plain odd parity and space into
    // even, and the read-back would not notice.
    if ((dcb.Parity == MARKPARITY || dcb.Parity == SPACEPARITY) && CMSPAR == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (dcb.StopBits > TWOSTOPBITS) return ERROR_INVALID_PARAMETER;
    // A UART sends 1.5 stop bits only with 5 data bits, and then never 2.
    if (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) return ERROR_INVALID_PARAMETER;
    if (dcb.StopBits == TWOSTOPBITS && dcb.ByteSize == 5) return ERROR_INVALID_PARAMETER;
    // termios has no DTR/DSR handshake and no RTS toggling around each send.
    if (dcb.fOutxDsrFlow || dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) return ERROR_INVALID_PARAMETER;
    if (dcb.fRtsControl == RTS_CONTROL_TOGGLE) return ERROR_INVALID_PARAMETER;
    // With one character for both, a received byte could not be told apart as stop or go.
    if ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

termios ToTermios(const DCB& dcb, const termios& base, bool& standardRate) {
    termios t = base;
    t.c_cflag &= ~kFormatFlags;
    t.c_cflag |= SizeFlag(dcb.ByteSize) | CLOCAL | CREAD;
    // termios has one flag for more than one stop bit. CheckControlBlock has already tied 1.5 to 5
    // data bits and 2 to the other sizes, so the size tells which is meant.
    if (dcb.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
    switch (dcb.Parity) {
    case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.c_cflag |= PARENB; break;
    case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    // CRTSCTS switches both directions together, so asking for either CTS output flow or RTS
    // handshake turns on both.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;
    // IGNPAR, PARMRK and ISTRIP would drop, mark or alter received bytes, and IXANY would let any
    // character resume stopped output.
    t.c_iflag &= ~(kInputFlags | IGNPAR | PARMRK | ISTRIP | IXANY);
    if (dcb.fParity) t.c_iflag |= INPCK;
    if (dcb.fOutX) t.c_iflag |= IXON;
    if (dcb.fInX) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    speed_t speed {};
    standardRate = StandardSpeed(dcb.BaudRate, speed);
    // For another rate t keeps the speed of base, and the caller has to set the real one
    // afterwards with SetKernelRate.
    if (standardRate) {
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
    }
    return t;
}

void FromTermios(const termios& t, unsigned rate, bool virtualLine, DCB& dcb) {
    if (!virtualLine) {
        // A rate of 0 means unknown and leaves dcb alone. A rounded rate does too: with 115200 in
        // dcb and 117647 from the driver, the caller still reads back 115200.
        if (rate != 0 && !CloseEnough(rate, dcb.BaudRate)) dcb.BaudRate = rate;
        switch (t.c_cflag & CSIZE) {
        case CS5: dcb.ByteSize = 5; break;
        case CS6: dcb.ByteSize = 6; break;
        case CS7: dcb.ByteSize = 7; break;
        default: dcb.ByteSize = 8; break;
        }
        if (!(t.c_cflag & PARENB)) {
            dcb.Parity = NOPARITY;
        } else if (CMSPAR != 0 && (t.c_cflag & CMSPAR)) {
            dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
        } else {
            dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
        }
        if (!(t.c_cflag & CSTOPB)) {
            dcb.StopBits = ONESTOPBIT;
        } else {
            dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
        }
    }
    dcb.fParity = (t.c_iflag & INPCK) ? 1 : 0;
    dcb.fOutX = (t.c_iflag & IXON) ? 1 : 0;
    dcb.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    if (t.c_cflag & CRTSCTS) {
        // A dcb that already asks for one of the two directions agrees with CRTSCTS and stays as
        // it is; filling in both would change what the caller had set.
        if (!dcb.fOutxCtsFlow && dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) {
            dcb.fOutxCtsFlow = 1;
            dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        }
    } else {
        dcb.fOutxCtsFlow = 0;
        // Only the handshake value contradicts a cleared CRTSCTS; the other RTS modes are kept.
        if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) dcb.fRtsControl = RTS_CONTROL_ENABLE;
    }
}

bool IsVirtualLine(int fd) {
#if defined(__linux__)
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned majorNumber = major(st.st_rdev);
    return majorNumber >= 136 && majorNumber <= 143;  // the Unix98 pty slaves
#else
    (void)fd;
    return false;
#endif
}

DWORD ApplyControlBlock(int fd, const DCB& dcb, bool virtualLine) {
    if (DWORD code = CheckControlBlock(dcb)) return code;
    termios old {};
    if (tcgetattr(fd, &old) != 0) return ErrorFromErrno(errno);
    KernelLineState saved {};
    // Saved in two forms: the termios copy cannot carry a rate without a Bnnn constant, so restore
    // prefers the kernel's blob and falls back to termios when that cannot be saved or written.
    const bool haveSaved = SaveKernelLineState(fd, saved);
    auto restore = [&] {
        if (!haveSaved || !RestoreKernelLineState(fd, saved)) tcsetattr(fd, TCSANOW, &old);
    };

    bool standard = false;
    termios t = ToTermios(dcb, old, standard);
    if (virtualLine) {  // give the driver the format it runs anyway: anything else is "refused"
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
        t.c_cflag |= CS8;
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        // Kept before restore(), whose own calls may overwrite errno.
        int err = errno;
        restore();
        return err == EINVAL ? ERROR_INVALID_PARAMETER : ErrorFromErrno(err);
    }
    // Has to follow tcsetattr: SetKernelRate reads the current settings and changes just the rate,
    // while a later tcsetattr would put the old speed back.
    if (!standard && !SetKernelRate(fd, dcb.BaudRate)) {
        restore();
        return ERROR_INVALID_PARAMETER;
    }

    // tcsetattr succeeds when any part was taken: check that all of it was. A virtual
    // line's driver keeps its own rate and format, and those are only recorded.
    const tcflag_t checked = virtualLine ? CRTSCTS : kFormatFlags;
    // For example, a driver that runs 8 data bits only may accept a request for 7 and return 0;
    // the CSIZE bits read back then differ, the old settings return and the caller gets
    // ERROR_INVALID_PARAMETER.
    termios now {};
    unsigned rate = 0;
    if (tcgetattr(fd, &now) != 0 || (now.c_cflag & checked) != (t.c_cflag & checked) ||
        (now.c_iflag & kInputFlags) != (t.c_iflag & kInputFlags) ||
        now.c_cc[VSTART] != t.c_cc[VSTART] || now.c_cc[VSTOP] != t.c_cc[VSTOP] ||
        (!virtualLine && (!CurrentRate(fd, now, rate) || !CloseEnough(rate, dcb.BaudRate)))) {
        restore();
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

bool ReadControlBlock(int fd, bool virtualLine, DCB& dcb) {
    termios t {};
    if (tcgetattr(fd, &t) != 0) return false;
    unsigned rate = 0;
    // A failure here is harmless to the result: rate ends up 0, and FromTermios then keeps the
    // rate in dcb.
    CurrentRate(fd, t, rate);
    FromTermios(t, rate, virtualLine, dcb);
    return true;
}

}  // namespace flashmon::device::posix
