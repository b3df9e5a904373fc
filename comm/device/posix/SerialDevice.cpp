// One open serial device: opening and closing it, the "is it open" guard, its settings, line
// control and status. The monitor thread, the input queue and the event wait are in
// SerialMonitor.cpp; reads and writes in SerialTransfer.cpp.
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

#include "Completion.h"
#include "LastError.h"
#include "LineSettings.h"

namespace flashmon::device::posix {

std::shared_ptr<SerialDevice> SerialDevice::Open(const std::string& path, DWORD& error) {
    SetLastOpenErrno(0);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastOpenErrno(errno);
        error = OpenErrorFromErrno(errno);
        return nullptr;
    }
    // Not shared: flock keeps out a second opener (also root, whom TIOCEXCL lets through).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        SetLastOpenErrno(err);
        ::close(fd);
        error = err == EWOULDBLOCK ? ERROR_ACCESS_DENIED : OpenErrorFromErrno(err);
        return nullptr;
    }
    const bool tty = ::isatty(fd) == 1;
    if (tty) {
        ::ioctl(fd, TIOCEXCL);
        if (!MakeRaw(fd)) {
            SetLastOpenErrno(errno);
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

SerialDevice::SerialDevice(int fd, bool tty)
    : KernelObject(kKind), fd_(fd), tty_(tty), virtualLine_(tty && IsVirtualLine(fd)) {
    dcb_.DCBlength = sizeof(DCB);
    dcb_.fBinary = 1;
    dcb_.fDtrControl = DTR_CONTROL_ENABLE;
    dcb_.fRtsControl = RTS_CONTROL_ENABLE;
    dcb_.XonLim = 2048;
    dcb_.XoffLim = 512;
    if (tty_) ReadControlBlock(fd_, false, dcb_);  // the format the driver starts with
    lineBytesPerSecond_ = dcb_.BaudRate / 10;
}

SerialDevice::~SerialDevice() {
    Close();
    if (tty_) ::ioctl(fd_, TIOCNXCL);  // a pty outlives us: let the next opener in
    ::close(fd_);                      // also drops the flock
    if (wakeRead_ >= 0) ::close(wakeRead_);
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void SerialDevice::Close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        closing_ = true;
        ++readAbortGen_;
        ++writeAbortGen_;
        CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
        changed_.notify_all();
    }
    WakeMonitor();
    if (monitor_.joinable()) monitor_.join();
}

DWORD SerialDevice::RefusalLocked(Call call) const {
    if (closed_) return ERROR_INVALID_HANDLE;
    if (call == Call::Serial && !tty_) return kErrorInvalidFunction;
    return 0;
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

BOOL SerialDevice::Setup(DWORD inQueue, DWORD outQueue) {
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    if (inQueue > 0) inLimit_ = inQueue;  // a threshold only: nothing is allocated up front
    outSize_ = outQueue;
    WakeMonitor();
    return TRUE;
}

BOOL SerialDevice::GetState(DCB* dcb) {
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    DCB current = dcb_;
    if (!ReadControlBlock(fd_, virtualLine_, current)) return Fail(ErrorFromErrno(errno));
    *dcb = current;
    return TRUE;
}

BOOL SerialDevice::SetState(const DCB* dcb) {
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    if (DWORD code = ApplyControlBlock(fd_, *dcb, virtualLine_)) return Fail(code);
    dcb_ = *dcb;
    lineBytesPerSecond_ = dcb->BaudRate / 10;
    // The output lines follow their control fields; a pty has none, so failures are moot.
    int dtr = TIOCM_DTR;
    if (dcb->fDtrControl == DTR_CONTROL_ENABLE) ::ioctl(fd_, TIOCMBIS, &dtr);
    if (dcb->fDtrControl == DTR_CONTROL_DISABLE) ::ioctl(fd_, TIOCMBIC, &dtr);
    int rts = TIOCM_RTS;
    if (dcb->fRtsControl == RTS_CONTROL_ENABLE) ::ioctl(fd_, TIOCMBIS, &rts);
    if (dcb->fRtsControl == RTS_CONTROL_DISABLE) ::ioctl(fd_, TIOCMBIC, &rts);
    return TRUE;
}

BOOL SerialDevice::SetTimeouts(const COMMTIMEOUTS* timeouts) {
    if (!timeouts) return Fail(ERROR_INVALID_PARAMETER);
    if (timeouts->ReadIntervalTimeout == kMaxDword && timeouts->ReadTotalTimeoutMultiplier == kMaxDword &&
        timeouts->ReadTotalTimeoutConstant == kMaxDword) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    timeouts_ = *timeouts;
    writeTimeouts_ = std::uint64_t {timeouts->WriteTotalTimeoutMultiplier} << 32 | timeouts->WriteTotalTimeoutConstant;
    return TRUE;
}

BOOL SerialDevice::ClearError(DWORD* errors, COMSTAT* stat) {
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    PollLinesLocked();
    // Take in what the kernel holds, so the count is of bytes as they will be read (NULs
    // stripped); beyond the queue's size the kernel's own count is added.
    if (in_.size() < inLimit_) PumpLocked(inLimit_ - in_.size());
    if (errors) *errors = errors_;
    errors_ = 0;
    if (stat) {
        *stat = COMSTAT {};
        int kernelIn = 0;
        if (vanished_ || ::ioctl(fd_, FIONREAD, &kernelIn) != 0) kernelIn = 0;
        int kernelOut = 0;
        if (vanished_ || ::ioctl(fd_, TIOCOUTQ, &kernelOut) != 0) kernelOut = 0;
        stat->cbInQue = static_cast<DWORD>(in_.size() + static_cast<std::size_t>(std::max(kernelIn, 0)));
        stat->cbOutQue = static_cast<DWORD>(std::max(kernelOut, 0));
        // A pseudo-terminal keeps no count of what its other side has not read, but a peer
        // that holds the line (as a receiver stops a real one) takes away its room to write:
        // that is output held, not output sent.
        bool peerHolds = false;
        if (virtualLine_ && !vanished_) {
            pollfd p {fd_, POLLOUT, 0};
            peerHolds = ::poll(&p, 1, 0) == 0;
        }
        stat->fXoffHold = (outputStopped_ || peerHolds) ? 1 : 0;
        stat->fCtsHold = (dcb_.fOutxCtsFlow && modemSupported_ && !(lastModem_ & TIOCM_CTS)) ? 1 : 0;
    }
    if (vanished_ && in_.empty()) return Fail(kErrorDeviceVanished);
    return TRUE;
}

BOOL SerialDevice::ModemStatus(DWORD* modemStat) {
    if (!modemStat) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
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
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    int r = 0;
    int line = 0;
    switch (function) {
    case SETXOFF:
        r = ::tcflow(fd_, TCOOFF);
        if (r == 0) outputStopped_ = true;
        break;
    case SETXON:
        r = ::tcflow(fd_, TCOON);
        if (r == 0) outputStopped_ = false;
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

BOOL SerialDevice::Purge(DWORD flags) {
    if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    if (flags & PURGE_RXCLEAR) {
        in_.clear();
        ::tcflush(fd_, TCIFLUSH);
        WakeMonitor();  // room again in the queue
    }
    if (flags & PURGE_TXCLEAR) ::tcflush(fd_, TCOFLUSH);
    if (flags & PURGE_RXABORT) ++readAbortGen_;
    if (flags & PURGE_TXABORT) ++writeAbortGen_;
    if (flags & (PURGE_RXABORT | PURGE_TXABORT)) CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
    changed_.notify_all();
    return TRUE;
}

}  // namespace flashmon::device::posix
