// The event machine of a serial device: its monitor thread drains the descriptor into the
// input queue and polls the lines; the events it finds complete the one pending WaitEvent.
#include "SerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <algorithm>
#include <cerrno>

#include "Completion.h"
#include "LastError.h"

namespace flashmon::device::posix {

namespace {

constexpr ULONG_PTR kStatusPending = 0x103;  // OVERLAPPED::Internal of a wait still running
constexpr DWORD kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR | EV_BREAK;
constexpr int kLinePollMs = 20;  // modem lines, error counters, output drain

}  // namespace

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

// Moves up to count queued bytes to out, after taking in what the kernel holds. Notes in
// freedFullQueue when the queue was full, so the monitor, which stopped reading, must be woken.
std::size_t SerialDevice::TakeLocked(unsigned char* out, std::size_t count, bool& freedFullQueue) {
    if (in_.size() < count) PumpLocked(count - in_.size());
    const std::size_t take = std::min(in_.size(), count);
    if (take == 0) return 0;
    freedFullQueue |= in_.size() >= inLimit_;
    std::copy_n(in_.begin(), take, out);
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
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

BOOL SerialDevice::SetMask(DWORD mask) {
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    mask_ = mask;
    txEmptyWanted_ = (mask & EV_TXEMPTY) != 0;
    history_ = 0;
    CompleteWaitLocked(0, ERROR_SUCCESS);
    WakeMonitor();  // the line poll may start or stop
    return TRUE;
}

BOOL SerialDevice::WaitEvent(DWORD* eventMask, OVERLAPPED* overlapped) {
    if (!eventMask) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<EventObject> event = EventOf(overlapped);
    std::unique_lock lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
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

}  // namespace flashmon::device::posix
