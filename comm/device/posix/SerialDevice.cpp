// One open serial device: opening and closing it, its settings on termios, line control and
// status, and the purges of the driver's queues. The monitor thread and the line events are in
// SerialMonitor.cpp; writes in SerialTransfer.cpp; the rest of the comm semantics in the port
// (device/EmulatedPort.cpp).
#include "SerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "HandleTable.h"
#include "ErrorCodes.h"
#include "LineSettings.h"

namespace flashmon::device::posix {

std::shared_ptr<SerialDevice> SerialDevice::Open(const std::string& path, DWORD& error) {
    ClearOpenFailure();
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        RecordOpenErrno(errno);
        error = OpenErrorFromErrno(errno);
        return nullptr;
    }
    // Not shared: flock keeps out a second opener (also root, whom TIOCEXCL lets through).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        RecordOpenErrno(err);
        ::close(fd);
        error = err == EWOULDBLOCK ? ERROR_ACCESS_DENIED : OpenErrorFromErrno(err);
        return nullptr;
    }
    const bool tty = ::isatty(fd) == 1;
    if (tty) {
        ::ioctl(fd, TIOCEXCL);
        if (!MakeRaw(fd)) {
            RecordOpenErrno(errno);
            error = ErrorFromErrno(errno);
            ::ioctl(fd, TIOCNXCL);
            ::close(fd);
            return nullptr;
        }
        ::tcflow(fd, TCOON);  // output held by an earlier user would never resume
    }
    std::shared_ptr<SerialDevice> device(new SerialDevice(fd, tty));
    if (tty && !device->StartMonitor(error)) return nullptr;
    return device;
}

namespace {

// What a serial driver starts with, overlaid with the format the line runs.
DCB InitialState(int fd, bool tty) {
    DCB dcb = EmulatedPort::DefaultState();
    if (tty) ReadControlBlock(fd, false, dcb);
    return dcb;
}

}  // namespace

SerialDevice::SerialDevice(int fd, bool tty)
    : KernelObject(kKind),
      fd_(fd),
      tty_(tty),
      virtualLine_(tty && IsVirtualLine(fd)),
      port_(*this, InitialState(fd, tty), tty ? 0 : ERROR_INVALID_FUNCTION) {
    lineBytesPerSecond_ = port_.StateLocked().BaudRate / 10;  // nobody else sees it yet
}

SerialDevice::~SerialDevice() {
    Close();
    if (tty_) ::ioctl(fd_, TIOCNXCL);  // a pty outlives us: let the next opener in
    ::close(fd_);                      // also drops the flock
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void SerialDevice::Close() {
    if (!port_.Close()) return;
    WakeMonitor();
    if (monitor_.joinable()) monitor_.join();
}

std::shared_ptr<RecordEvent> SerialDevice::EventOf(const OVERLAPPED* overlapped) {
    if (!overlapped || !overlapped->hEvent) return nullptr;
    return Handles().FindAs<EventObject>(overlapped->hEvent);
}

DWORD SerialDevice::FileType() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        SetLastErrorCode(ErrorFromErrno(errno));
        return FILE_TYPE_UNKNOWN;
    }
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISREG(st.st_mode)) return FILE_TYPE_DISK;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

DWORD SerialDevice::ReadStateLocked(DCB& current) {
    return ReadControlBlock(fd_, virtualLine_, current) ? 0 : ErrorFromErrno(errno);
}

DWORD SerialDevice::ApplyStateLocked(const DCB& dcb) {
    if (DWORD code = ApplyControlBlock(fd_, dcb, virtualLine_)) return code;
    lineBytesPerSecond_ = dcb.BaudRate / 10;
    // The output lines follow their control fields; a pty has none, so failures are moot.
    int dtr = TIOCM_DTR;
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE) ::ioctl(fd_, TIOCMBIS, &dtr);
    if (dcb.fDtrControl == DTR_CONTROL_DISABLE) ::ioctl(fd_, TIOCMBIC, &dtr);
    int rts = TIOCM_RTS;
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE) ::ioctl(fd_, TIOCMBIS, &rts);
    if (dcb.fRtsControl == RTS_CONTROL_DISABLE) ::ioctl(fd_, TIOCMBIC, &rts);
    return 0;
}

void SerialDevice::RefreshLocked() {
    PollLinesLocked();
    // Take in what the kernel holds, so the count is of bytes as they will be read (NULs
    // stripped); beyond the queue's size the kernel's own count is added (StatusLocked).
    if (const std::size_t room = port_.RoomLocked()) PumpLocked(room);
}

void SerialDevice::StatusLocked(COMSTAT& stat) {
    const bool vanished = port_.Vanished();
    int kernelIn = 0;
    if (vanished || ::ioctl(fd_, FIONREAD, &kernelIn) != 0) kernelIn = 0;
    int kernelOut = 0;
    if (vanished || ::ioctl(fd_, TIOCOUTQ, &kernelOut) != 0) kernelOut = 0;
    stat.cbInQue += static_cast<DWORD>(std::max(kernelIn, 0));
    stat.cbOutQue = static_cast<DWORD>(std::max(kernelOut, 0));
    // A pseudo-terminal keeps no count of what its other side has not read, but a peer
    // that holds the line (as a receiver stops a real one) takes away its room to write:
    // that is output held, not output sent.
    if (virtualLine_ && !vanished) {
        pollfd p {fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0) stat.fXoffHold = 1;
        using Clock = std::chrono::steady_clock;
        const auto last = Clock::time_point(Clock::duration(lastVirtualWrite_.load()));
        if (stat.cbOutQue == 0 && last.time_since_epoch().count() != 0 && Clock::now() - last < kVirtualSettle)
            stat.cbOutQue = 1;
    }
    stat.fCtsHold = (port_.StateLocked().fOutxCtsFlow && modemSupported_ && !(lastModem_ & TIOCM_CTS)) ? 1 : 0;
}

bool SerialDevice::PurgeLocked(DWORD flags) {
    if (flags & PURGE_RXCLEAR) {
        ::tcflush(fd_, TCIFLUSH);
        WakeMonitor();  // room again in the queue
    }
    if (flags & PURGE_TXCLEAR) ::tcflush(fd_, TCOFLUSH);
    return false;
}

BOOL SerialDevice::ModemStatus(DWORD* modemStat) {
    if (!modemStat) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port_.Mutex());
    if (const DWORD refused = port_.RefusalLocked()) return Fail(refused);
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) return Fail(ErrorFromErrno(errno));
    DWORD status = 0;
    if (bits & TIOCM_CTS) status |= MS_CTS_ON;
    if (bits & TIOCM_DSR) status |= MS_DSR_ON;
    if (bits & TIOCM_RI) status |= MS_RING_ON;
    if (bits & TIOCM_CD) status |= MS_RLSD_ON;
    *modemStat = status;
    return TRUE;
}

BOOL SerialDevice::Escape(DWORD function) {
    std::lock_guard lock(port_.Mutex());
    if (const DWORD refused = port_.RefusalLocked()) return Fail(refused);
    int r = 0;
    int line = 0;
    switch (function) {
    case SETXOFF:
        r = ::tcflow(fd_, TCOOFF);
        if (r == 0) port_.StopOutputLocked(true);
        break;
    case SETXON:
        r = ::tcflow(fd_, TCOON);
        if (r == 0) port_.StopOutputLocked(false);
        break;
    case SETRTS:
    case CLRRTS:
        line = TIOCM_RTS;
        r = ::ioctl(fd_, function == SETRTS ? TIOCMBIS : TIOCMBIC, &line);
        break;
    case SETDTR:
    case CLRDTR:
        line = TIOCM_DTR;
        r = ::ioctl(fd_, function == SETDTR ? TIOCMBIS : TIOCMBIC, &line);
        break;
    case SETBREAK:
        r = ::ioctl(fd_, TIOCSBRK);
        break;
    case CLRBREAK:
        r = ::ioctl(fd_, TIOCCBRK);
        break;
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return r == 0 ? TRUE : Fail(ErrorFromErrno(errno));
}

}  // namespace flashmon::device::posix
