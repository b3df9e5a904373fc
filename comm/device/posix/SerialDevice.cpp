#include "SerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include "HandleTable.h"
#include "LastError.h"
#include "LineSettings.h"

namespace flashmon::device::posix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kMaxDword = 0xFFFFFFFFu;
constexpr ULONG_PTR kStatusPending = 0x103;  // OVERLAPPED::Internal of a wait still running
constexpr DWORD kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR | EV_BREAK;
constexpr int kLinePollMs = 20;      // modem lines, error counters, output drain
constexpr int kWriteSliceMs = 50;    // a blocked write looks for aborts this often

std::shared_ptr<EventObject> EventOf(const OVERLAPPED* overlapped) {
    if (!overlapped || !overlapped->hEvent) return nullptr;
    return Handles().FindAs<EventObject>(overlapped->hEvent);
}

// Ends a transfer that ran in the caller's thread: status and count into the record, its
// event signalled, as the system does for an overlapped transfer that completed at once.
BOOL Finish(OVERLAPPED* overlapped, const std::shared_ptr<EventObject>& event, DWORD status,
            DWORD count, DWORD* transferred) {
    if (transferred) *transferred = count;
    if (overlapped) {
        overlapped->Internal = status;
        overlapped->InternalHigh = count;
    }
    if (event) event->Set();
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

Clock::time_point After(std::uint64_t ms) {
    // Far enough for "never" without overflowing the clock.
    ms = std::min<std::uint64_t>(ms, std::uint64_t{1} << 40);
    return Clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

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

SerialDevice::SerialDevice(int fd, bool tty) : fd_(fd), tty_(tty), virtualLine_(tty && IsVirtualLine(fd)) {
    dcb_.DCBlength = sizeof(DCB);
    dcb_.fBinary = 1;
    dcb_.fDtrControl = DTR_CONTROL_ENABLE;
    dcb_.fRtsControl = RTS_CONTROL_ENABLE;
    dcb_.XonLim = 2048;
    dcb_.XoffLim = 512;
    if (tty_) ReadControlBlock(fd_, false, dcb_);  // the format the driver starts with
}

bool SerialDevice::StartMonitor(DWORD& error) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        error = ErrorFromErrno(errno);
        return false;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    if (::ioctl(fd_, TIOCMGET, &lastModem_) == 0) modemSupported_ = true;
#if defined(__linux__)
    serial_icounter_struct counters {};
    if (::ioctl(fd_, TIOCGICOUNT, &counters) == 0) {
        countersSupported_ = true;
        lastCounters_ = {counters.frame, counters.overrun, counters.parity, counters.brk,
                         counters.buf_overrun};
    }
#endif
    monitor_ = std::thread([this] { MonitorLoop(); });
    return true;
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

void SerialDevice::WakeMonitor() {
    if (wakeWrite_ < 0) return;
    const char byte = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeWrite_, &byte, 1);  // a full pipe wakes it anyway
}

void SerialDevice::MonitorLoop() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        const bool wantRead = !vanished_ && in_.size() < inLimit_;
        const bool periodic = txWatch_ || WantsLinePollLocked();
        lock.unlock();
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {wantRead ? fd_ : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, periodic ? kLinePollMs : -1);
        if (ready < 0 && errno != EINTR) ::poll(nullptr, 0, kLinePollMs);  // never spin on a failing poll
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        lock.lock();
        if (closed_) break;
        if (wantRead && fds[1].revents != 0) {
            std::size_t room = inLimit_ > in_.size() ? inLimit_ - in_.size() : 0;
            std::size_t got = room ? PumpLocked(room) : 0;
            if (got == 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) VanishLocked();
        }
        if (periodic) {
            PollLinesLocked();
            CheckTxEmptyLocked();
        }
    }
}

std::size_t SerialDevice::PumpLocked(std::size_t limit) {
    std::size_t total = 0;
    DWORD events = 0;
    bool gone = false;
    unsigned char buffer[4096];
    while (total < limit && !vanished_) {
        const std::size_t want = std::min(sizeof buffer, limit - total);
        ssize_t r = ::read(fd_, buffer, want);
        if (r > 0) {
            for (ssize_t i = 0; i < r; ++i) {
                const unsigned char c = buffer[i];
                if (c == static_cast<unsigned char>(dcb_.EvtChar)) events |= EV_RXFLAG;
                if (c == 0 && dcb_.fNull) continue;
                in_.push_back(c);
                events |= EV_RXCHAR;
            }
            total += static_cast<std::size_t>(r);
            if (static_cast<std::size_t>(r) < want) break;
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        gone = true;  // read 0 is a hang-up; EIO and the like a device gone
        break;
    }
    // What came before the hang-up is reported before it.
    if (events) {
        RaiseLocked(events);
        changed_.notify_all();
    }
    if (gone) VanishLocked();
    return total;
}

void SerialDevice::RaiseLocked(DWORD events) {
    history_ |= events & mask_;
    if (waitPending_ && (history_ & mask_)) {
        const DWORD due = history_ & mask_;
        history_ &= ~due;
        CompleteWaitLocked(due, ERROR_SUCCESS);
    }
}

void SerialDevice::VanishLocked() {
    if (vanished_) return;
    vanished_ = true;
    CompleteWaitLocked(0, kErrorDeviceVanished);
    changed_.notify_all();
}

void SerialDevice::CompleteWaitLocked(DWORD mask, DWORD status) {
    if (!waitPending_) return;
    *waitOut_ = mask;
    waitRecord_->Internal = status;
    waitRecord_->InternalHigh = 0;
    std::shared_ptr<EventObject> event = std::move(waitEvent_);
    waitPending_ = false;
    waitOut_ = nullptr;
    waitRecord_ = nullptr;
    if (event) event->Set();
    changed_.notify_all();
}

bool SerialDevice::WantsLinePollLocked() const {
    return (mask_ & kLineEvents) && (modemSupported_ || countersSupported_) && !vanished_;
}

void SerialDevice::PollLinesLocked() {
    if (vanished_) return;
    DWORD events = 0;
    int bits = 0;
    if (modemSupported_ && ::ioctl(fd_, TIOCMGET, &bits) == 0) {
        const int changed = bits ^ lastModem_;
        lastModem_ = bits;
        if (changed & TIOCM_CTS) events |= EV_CTS;
        if (changed & TIOCM_DSR) events |= EV_DSR;
        if (changed & TIOCM_CD) events |= EV_RLSD;
        if (changed & TIOCM_RI) events |= EV_RING;
    }
#if defined(__linux__)
    serial_icounter_struct c {};
    if (countersSupported_ && ::ioctl(fd_, TIOCGICOUNT, &c) == 0) {
        DWORD found = 0;
        if (c.frame != lastCounters_.frame) found |= CE_FRAME;
        if (c.overrun != lastCounters_.overrun) found |= CE_OVERRUN;
        if (c.buf_overrun != lastCounters_.bufOverrun) found |= CE_RXOVER;
        if (c.parity != lastCounters_.parity) found |= CE_RXPARITY;
        if (c.brk != lastCounters_.brk) {
            found |= CE_BREAK;
            events |= EV_BREAK;
        }
        lastCounters_ = {c.frame, c.overrun, c.parity, c.brk, c.buf_overrun};
        errors_ |= found;
        if (found & ~CE_BREAK) events |= EV_ERR;
    }
#endif
    if (events) RaiseLocked(events);
}

void SerialDevice::CheckTxEmptyLocked() {
    if (!txWatch_) return;
    int pending = 0;
    if (::ioctl(fd_, TIOCOUTQ, &pending) != 0 || pending == 0) {
        txWatch_ = false;
        RaiseLocked(EV_TXEMPTY);
    }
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
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) return Fail(kErrorInvalidFunction);
    if (inQueue > 0) inLimit_ = inQueue;  // a threshold only: nothing is allocated up front
    outSize_ = outQueue;
    WakeMonitor();
    return TRUE;
}

BOOL SerialDevice::GetState(DCB* dcb) {
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) return Fail(kErrorInvalidFunction);
    DCB current = dcb_;
    if (!ReadControlBlock(fd_, virtualLine_, current)) return Fail(ErrorFromErrno(errno));
    *dcb = current;
    return TRUE;
}

BOOL SerialDevice::SetState(const DCB* dcb) {
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) return Fail(kErrorInvalidFunction);
    if (DWORD code = ApplyControlBlock(fd_, *dcb, virtualLine_)) return Fail(code);
    dcb_ = *dcb;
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
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) return Fail(kErrorInvalidFunction);
    timeouts_ = *timeouts;
    return TRUE;
}

BOOL SerialDevice::SetMask(DWORD mask) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) return Fail(kErrorInvalidFunction);
    mask_ = mask;
    history_ = 0;
    CompleteWaitLocked(0, ERROR_SUCCESS);
    WakeMonitor();  // the line poll may start or stop
    return TRUE;
}

BOOL SerialDevice::WaitEvent(DWORD* eventMask, OVERLAPPED* overlapped) {
    if (!eventMask) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<EventObject> event = EventOf(overlapped);
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) return Fail(kErrorInvalidFunction);
    if (waitPending_) return Fail(ERROR_INVALID_PARAMETER);  // one wait at a time
    if (event) event->Reset();
    if (const DWORD due = history_ & mask_) {
        history_ &= ~due;
        *eventMask = due;
        return Finish(overlapped, event, ERROR_SUCCESS, 0, nullptr);
    }
    // Nothing will ever come: say so at once rather than leave the caller waiting.
    if (vanished_) return Fail(kErrorDeviceVanished);
    // Nothing to report yet: pending, also with an empty mask, so that a caller that waits
    // again at once after every completion never spins.
    OVERLAPPED local {};
    waitPending_ = true;
    waitOut_ = eventMask;
    waitRecord_ = overlapped ? overlapped : &local;
    waitEvent_ = std::move(event);
    waitRecord_->Internal = kStatusPending;
    if (overlapped) return Fail(ERROR_IO_PENDING);
    changed_.wait(lock, [&] { return !(waitPending_ && waitRecord_ == &local); });
    return local.Internal == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(local.Internal));
}

BOOL SerialDevice::Read(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
    std::shared_ptr<EventObject> event = EventOf(overlapped);
    if (event) event->Reset();
    if (!buffer && toRead > 0) return Finish(overlapped, event, ERROR_INVALID_PARAMETER, 0, read);
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) {
        ssize_t r = ::read(fd_, buffer, toRead);
        if (r < 0) return Finish(overlapped, event, ErrorFromErrno(errno), 0, read);
        return Finish(overlapped, event, ERROR_SUCCESS, static_cast<DWORD>(r), read);
    }

    // The read time-outs, as the serial driver reads them.
    const COMMTIMEOUTS t = timeouts_;
    const bool returnAtOnce = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                              t.ReadTotalTimeoutConstant == 0;
    const bool firstByteEnds = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword;
    std::optional<Clock::time_point> deadline;
    if (firstByteEnds) {
        deadline = After(t.ReadTotalTimeoutConstant);
    } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
        deadline = After(std::uint64_t{t.ReadTotalTimeoutMultiplier} * toRead + t.ReadTotalTimeoutConstant);
    }
    const bool useInterval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != kMaxDword;
    const auto interval = std::chrono::milliseconds(t.ReadIntervalTimeout);

    auto* out = static_cast<unsigned char*>(buffer);
    const std::uint64_t abortGen = readAbortGen_;
    DWORD got = 0;
    DWORD status = ERROR_SUCCESS;
    bool freedFullQueue = false;
    Clock::time_point lastByte {};
    for (;;) {
        const std::size_t missing = toRead - got;
        if (in_.size() < missing) PumpLocked(missing - in_.size());
        const std::size_t take = std::min(in_.size(), missing);
        if (take > 0) {
            freedFullQueue |= in_.size() >= inLimit_;
            std::copy_n(in_.begin(), take, out + got);
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
            got += static_cast<DWORD>(take);
            lastByte = Clock::now();
        }
        if (got == toRead) break;
        if (vanished_) {  // what came before it went is still delivered
            if (got == 0) status = kErrorDeviceVanished;
            break;
        }
        if (returnAtOnce || (firstByteEnds && got > 0)) break;
        if (closed_ || readAbortGen_ != abortGen) {
            status = ERROR_OPERATION_ABORTED;
            break;
        }
        std::optional<Clock::time_point> wakeAt = deadline;
        if (useInterval && got > 0) {
            const Clock::time_point gapEnds = lastByte + interval;
            if (!wakeAt || gapEnds < *wakeAt) wakeAt = gapEnds;
        }
        if (wakeAt && Clock::now() >= *wakeAt) break;  // timed out: success with what came
        if (wakeAt) {
            changed_.wait_until(lock, *wakeAt);
        } else {
            changed_.wait(lock);
        }
    }
    lock.unlock();
    if (freedFullQueue) WakeMonitor();
    return Finish(overlapped, event, status, got, read);
}

BOOL SerialDevice::Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
    std::shared_ptr<EventObject> event = EventOf(overlapped);
    if (event) event->Reset();
    if (!buffer && toWrite > 0) return Finish(overlapped, event, ERROR_INVALID_PARAMETER, 0, written);
    std::lock_guard writeLock(writeMutex_);
    COMMTIMEOUTS t {};
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Fail(ERROR_INVALID_HANDLE);
        if (vanished_) return Finish(overlapped, event, kErrorDeviceVanished, 0, written);
        t = timeouts_;
    }
    std::optional<Clock::time_point> deadline;
    if (tty_ && (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0)) {
        deadline = After(std::uint64_t{t.WriteTotalTimeoutMultiplier} * toWrite + t.WriteTotalTimeoutConstant);
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const std::uint64_t abortGen = writeAbortGen_;
    DWORD done = 0;
    DWORD status = ERROR_SUCCESS;
    while (done < toWrite) {
        ssize_t r = ::write(fd_, bytes + done, toWrite - done);
        if (r > 0) {
            done += static_cast<DWORD>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || errno == EAGAIN) {  // the line is full or held
            if (closing_ || writeAbortGen_ != abortGen) {
                status = ERROR_OPERATION_ABORTED;
                break;
            }
            int sliceMs = kWriteSliceMs;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0) break;  // timed out: success with the bytes that went
                sliceMs = static_cast<int>(std::min<long long>(left, kWriteSliceMs));
            }
            pollfd p {fd_, POLLOUT, 0};
            ::poll(&p, 1, sliceMs);
            continue;
        }
        status = ErrorFromErrno(errno);
        if (status == kErrorDeviceVanished) {
            std::lock_guard lock(mutex_);
            VanishLocked();
        }
        break;
    }
    if (done > 0 && tty_) {
        std::lock_guard lock(mutex_);
        if (mask_ & EV_TXEMPTY) {
            txWatch_ = true;
            CheckTxEmptyLocked();
            if (txWatch_) WakeMonitor();
        }
    }
    return Finish(overlapped, event, status, done, written);
}

BOOL SerialDevice::OverlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
    std::unique_lock lock(mutex_);
    if (waitPending_ && waitRecord_ == overlapped) {
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        changed_.wait(lock, [&] { return !(waitPending_ && waitRecord_ == overlapped); });
    }
    if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    const auto status = static_cast<DWORD>(overlapped->Internal);
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

BOOL SerialDevice::ClearError(DWORD* errors, COMSTAT* stat) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) return Fail(kErrorInvalidFunction);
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
        stat->fXoffHold = outputStopped_ ? 1 : 0;
        stat->fCtsHold = (dcb_.fOutxCtsFlow && modemSupported_ && !(lastModem_ & TIOCM_CTS)) ? 1 : 0;
    }
    if (vanished_ && in_.empty()) return Fail(kErrorDeviceVanished);
    return TRUE;
}

BOOL SerialDevice::ModemStatus(DWORD* modemStat) {
    if (!modemStat) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) return Fail(kErrorInvalidFunction);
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
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) return Fail(kErrorInvalidFunction);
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
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (!tty_) return Fail(kErrorInvalidFunction);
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
