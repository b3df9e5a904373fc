// The monitor of a serial device: its thread drains the descriptor into the port's input
// queue and polls the lines and the output drain; the events it finds go to the port, where
// they complete the one pending WaitEvent.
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

#include "ErrorCodes.h"

namespace flashmon::device::posix {

namespace {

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
    std::unique_lock lock(port_.Mutex());
    while (!port_.ClosedLocked()) {
        const bool wantRead = port_.WantsInputLocked();
        const bool periodic = port_.TxWatchLocked() || WantsLinePollLocked();
        const int timeout = MonitorTimeoutLocked(periodic);
        lock.unlock();
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {wantRead ? fd_ : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) ::poll(nullptr, 0, kLinePollMs);  // never spin on a failing poll
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        lock.lock();
        if (port_.ClosedLocked()) break;
        if (wantRead && fds[1].revents != 0) {
            const std::size_t room = port_.RoomLocked();
            std::size_t got = room ? PumpLocked(room, true) : 0;
            if (got == 0 && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) port_.VanishLocked();
        }
        if (rxHeld_ && std::chrono::steady_clock::now() - lastRxReport_ >= kRxReportEvery)
            ReportReceivedLocked(EV_RXCHAR, false);
        if (periodic) {
            PollLinesLocked();
            port_.CheckTxEmptyLocked();
        }
    }
}

int SerialDevice::MonitorTimeoutLocked(bool periodic) const {
    int timeout = periodic ? kLinePollMs : -1;
    if (rxHeld_) {
        const auto due = lastRxReport_ + kRxReportEvery - std::chrono::steady_clock::now();
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due).count();
        const int held = static_cast<int>(std::clamp<long long>(ms, 0, kRxReportEvery.count()));
        timeout = timeout < 0 ? held : std::min(timeout, held);
    }
    return timeout;
}

void SerialDevice::ReportReceivedLocked(DWORD events, bool mayHold) {
    if (events & EV_RXCHAR) {
        const auto now = std::chrono::steady_clock::now();
        const bool streaming = now - lastRxArrival_ < kRxStreamGap;
        if (mayHold) lastRxArrival_ = now;
        // Held while the queue has room for what comes in the meantime, and only alone: an
        // event character goes with the bytes it came with.
        if (mayHold && streaming && events == EV_RXCHAR && now - lastRxReport_ < kRxReportEvery &&
            port_.RoomLocked() > port_.QueuedLocked()) {
            rxHeld_ = true;
            events &= ~EV_RXCHAR;
            port_.Changed().notify_all();  // a read that waits takes them at once all the same
        } else {
            rxHeld_ = false;
            lastRxReport_ = now;
        }
    }
    port_.ReportLocked(events);
}

// Takes in up to limit bytes the descriptor holds now.
std::size_t SerialDevice::PumpLocked(std::size_t limit, bool monitor) {
    std::size_t total = 0;
    DWORD events = 0;
    bool gone = false;
    unsigned char buffer[4096];
    while (total < limit && !port_.Vanished()) {
        const std::size_t want = std::min(sizeof buffer, limit - total);
        ssize_t r = ::read(fd_, buffer, want);
        if (r > 0) {
            events |= port_.QueueLocked(buffer, static_cast<std::size_t>(r));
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
    ReportReceivedLocked(events | (gone && rxHeld_ ? EV_RXCHAR : 0), monitor && !gone);
    if (gone) port_.VanishLocked();
    return total;
}

bool SerialDevice::WantsLinePollLocked() const {
    return (port_.MaskLocked() & kLineEvents) && (modemSupported_ || countersSupported_) && !port_.Vanished();
}

void SerialDevice::PollLinesLocked() {
    if (port_.Vanished()) return;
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
        port_.AddErrorsLocked(found);
        if (found & ~CE_BREAK) events |= EV_ERR;
    }
#endif
    if (events) port_.RaiseLocked(events);
}

bool SerialDevice::OutputDrainedLocked() {
    int pending = 0;
    return ::ioctl(fd_, TIOCOUTQ, &pending) != 0 || pending == 0;
}

}  // namespace flashmon::device::posix
