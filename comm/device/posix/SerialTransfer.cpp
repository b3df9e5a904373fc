// The transfers of a serial device: reads take from the input queue, writes go to the
// descriptor, both in the caller's thread and bounded by the time-outs, so that they complete
// at once. A purge with an abort flag or a close ends one that waits.
#include "SerialDevice.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Completion.h"
#include "Deadline.h"
#include "LastError.h"

namespace flashmon::device::posix {

namespace {

constexpr int kWriteSliceMs = 50;  // a blocked write looks for aborts this often
// A write completes once its bytes have left, as on Windows; waiting for the driver to hold
// nothing at all would leave the line idle between one-byte writes, so a write may leave
// what the line carries in this long behind it (and never less than kLeastBacklog bytes).
constexpr std::uint32_t kBacklogMs = 20;
constexpr std::size_t kLeastBacklog = 16;

// The read time-outs of one read, as the serial driver reads them.
struct ReadBounds {
    bool returnAtOnce = false;   // MAXDWORD, 0, 0: what is queued, at once
    bool firstByteEnds = false;  // MAXDWORD, MAXDWORD, n: the first byte ends it (or n ms)
    Deadline total;              // the whole read's bound
    DWORD intervalMs = 0;        // the longest gap after a byte; 0: none
};

ReadBounds BoundsOf(const COMMTIMEOUTS& t, DWORD toRead) {
    ReadBounds b;
    b.returnAtOnce = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                     t.ReadTotalTimeoutConstant == 0;
    b.firstByteEnds = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword;
    if (b.firstByteEnds) {
        b.total = Deadline::Start(t.ReadTotalTimeoutConstant);
    } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
        b.total = Deadline::Start(std::uint64_t {t.ReadTotalTimeoutMultiplier} * toRead + t.ReadTotalTimeoutConstant);
    }
    if (t.ReadIntervalTimeout != kMaxDword) b.intervalMs = t.ReadIntervalTimeout;
    return b;
}

}  // namespace

BOOL SerialDevice::Read(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
    std::shared_ptr<EventObject> event = EventOf(overlapped);
    if (event) event->Reset();
    if (!buffer && toRead > 0) return Finish(overlapped, event, ERROR_INVALID_PARAMETER, 0, read);
    std::unique_lock lock(mutex_);
    if (const DWORD refused = RefusalLocked(Call::Any)) return Fail(refused);
    if (!tty_) {
        ssize_t r = ::read(fd_, buffer, toRead);
        if (r < 0) return Finish(overlapped, event, ErrorFromErrno(errno), 0, read);
        return Finish(overlapped, event, ERROR_SUCCESS, static_cast<DWORD>(r), read);
    }

    const ReadBounds bounds = BoundsOf(timeouts_, toRead);
    auto* out = static_cast<unsigned char*>(buffer);
    const std::uint64_t abortGen = readAbortGen_;
    DWORD got = 0;
    DWORD status = ERROR_SUCCESS;
    bool freedFullQueue = false;
    Deadline gap;  // no bound before the first byte
    for (;;) {
        const std::size_t took = TakeLocked(out + got, toRead - got, freedFullQueue);
        got += static_cast<DWORD>(took);
        if (took > 0 && bounds.intervalMs != 0) gap = Deadline::Start(bounds.intervalMs);
        if (got == toRead) break;
        if (vanished_) {  // what came before it went is still delivered
            if (got == 0) status = kErrorDeviceVanished;
            break;
        }
        if (bounds.returnAtOnce || (bounds.firstByteEnds && got > 0)) break;
        if (closed_ || readAbortGen_ != abortGen) {
            status = ERROR_OPERATION_ABORTED;
            break;
        }
        const Deadline wake = Deadline::Earlier(bounds.total, gap);
        if (wake.Expired()) break;  // timed out: success with what came
        wake.WaitOn(changed_, lock);
    }
    lock.unlock();
    if (freedFullQueue) WakeMonitor();
    return Finish(overlapped, event, status, got, read);
}

BOOL SerialDevice::Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
    if (!buffer && toWrite > 0) {
        std::shared_ptr<EventObject> event = EventOf(overlapped);
        if (event) event->Reset();
        return Finish(overlapped, event, ERROR_INVALID_PARAMETER, 0, written);
    }
    // A transfer writes one byte a call: what a write that completes at once does is kept to
    // the write() itself, one lock, and the record's event reset and set.
    std::lock_guard writeLock(writeMutex_);
    const std::shared_ptr<EventObject>& event = WriteEventLocked(overlapped);
    if (event) event->Reset();
    if (closing_) return Fail(ERROR_INVALID_HANDLE);
    if (vanished_) return Finish(overlapped, event, kErrorDeviceVanished, 0, written);
    const std::uint64_t t = writeTimeouts_;
    const bool bounded = tty_ && t != 0;
    // The time-out runs from when the line is first found full: a write that completes at
    // once never reads the clock.
    Deadline deadline;
    bool deadlineStarted = false;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const std::uint64_t abortGen = writeAbortGen_;
    DWORD done = 0;
    DWORD status = ERROR_SUCCESS;
    const std::uint64_t deadlineMs = bounded ? (t >> 32) * toWrite + (t & 0xFFFFFFFFu) : 0;
    while (done < toWrite) {
        ssize_t r = ::write(fd_, bytes + done, toWrite - done);
        if (r > 0) {
            done += static_cast<DWORD>(r);
            outQueueBound_ += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 || errno == EAGAIN) {  // the line is full or held
            if (closing_ || writeAbortGen_ != abortGen) {
                status = ERROR_OPERATION_ABORTED;
                break;
            }
            if (bounded && !deadlineStarted) {
                deadline = Deadline::Start(deadlineMs);
                deadlineStarted = true;
            }
            if (deadline.Expired()) break;  // timed out: success with the bytes that went
            pollfd p {fd_, POLLOUT, 0};
            ::poll(&p, 1, deadline.RemainingMs(kWriteSliceMs));
            continue;
        }
        status = ErrorFromErrno(errno);
        if (status == kErrorDeviceVanished) {
            std::lock_guard lock(mutex_);
            VanishLocked();
        }
        break;
    }
    if (done > 0 && tty_ && status == ERROR_SUCCESS) {
        // Handed to the driver is not yet sent: a line held by flow control or a stalled
        // receiver keeps them here, and the write fails as one that could not hand them over.
        const long waiting = WaitForLineLocked(abortGen, deadline, deadlineStarted, deadlineMs);
        if (waiting < 0) {
            status = ERROR_OPERATION_ABORTED;
        } else {
            done -= std::min<DWORD>(done, static_cast<DWORD>(waiting));
        }
    }
    if (done > 0 && tty_ && txEmptyWanted_) {
        std::lock_guard lock(mutex_);
        if (mask_ & EV_TXEMPTY) {
            txWatch_ = true;
            CheckTxEmptyLocked();
            if (txWatch_) WakeMonitor();
        }
    }
    return Finish(overlapped, event, status, done, written);
}

long SerialDevice::WaitForLineLocked(std::uint64_t abortGen, Deadline& deadline, bool& deadlineStarted,
                                     std::uint64_t deadlineMs) {
    const std::uint32_t perSecond = std::max<std::uint32_t>(lineBytesPerSecond_, 1);
    const std::size_t backlog = std::max<std::size_t>(kLeastBacklog, std::size_t {perSecond} * kBacklogMs / 1000);
    if (outQueueBound_ <= backlog) return 0;  // cannot be more than the backlog: no need to ask
    for (;;) {
        int queued = 0;
        if (vanished_ || ::ioctl(fd_, TIOCOUTQ, &queued) != 0) queued = 0;  // the next write tells why
        outQueueBound_ = static_cast<std::size_t>(std::max(queued, 0));
        if (outQueueBound_ <= backlog) return 0;
        if (closing_ || writeAbortGen_ != abortGen) return -1;
        if (deadlineMs != 0 && !deadlineStarted) {
            deadline = Deadline::Start(deadlineMs);
            deadlineStarted = true;
        }
        if (deadline.Expired()) return static_cast<long>(outQueueBound_);
        // Asleep for as long as the line takes to carry the excess, not in a loop of asking.
        const std::uint64_t drainMs = (std::uint64_t {outQueueBound_ - backlog} * 1000 + perSecond - 1) / perSecond;
        const int sleepMs = deadline.RemainingMs(static_cast<int>(std::clamp<std::uint64_t>(drainMs, 1, kWriteSliceMs)));
        ::poll(nullptr, 0, std::max(sleepMs, 1));
    }
}

const std::shared_ptr<EventObject>& SerialDevice::WriteEventLocked(const OVERLAPPED* overlapped) {
    const HANDLE handle = overlapped ? overlapped->hEvent : nullptr;
    const std::uint64_t removals = Handles().Removals();
    if (handle != writeEventHandle_ || removals != writeEventRemovals_) {
        writeEvent_ = EventOf(overlapped);
        writeEventHandle_ = handle;
        writeEventRemovals_ = removals;
    }
    return writeEvent_;
}

}  // namespace flashmon::device::posix
