// The transfers of a serial device: writes go to the descriptor in the caller's thread, bounded
// by the time-outs, so that they complete at once (a purge with an abort flag or a close ends
// one that waits); a read of what is no tty goes straight to the descriptor. Reads of a tty
// take from the port's input queue (device/EmulatedPort.cpp).
#include "SerialDevice.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "HandleTable.h"
#include "ErrorCodes.h"

namespace flashmon::device::posix {

namespace {

constexpr int kWriteSliceMs = 50;  // a blocked write looks for aborts this often
// A write completes once its bytes have left, as on Windows; waiting for the driver to hold
// nothing at all would leave the line idle between one-byte writes, so a write may leave
// what the line carries in this long behind it (and never less than kLeastBacklog bytes).
constexpr std::uint32_t kBacklogMs = 20;
constexpr std::size_t kLeastBacklog = 16;

}  // namespace

DWORD SerialDevice::ReadDirectLocked(void* buffer, DWORD toRead, DWORD& got) {
    ssize_t r = ::read(fd_, buffer, toRead);
    if (r < 0) return ErrorFromErrno(errno);
    got = static_cast<DWORD>(r);
    return ERROR_SUCCESS;
}

BOOL SerialDevice::Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
    if (!buffer && toWrite > 0) {
        std::shared_ptr<RecordEvent> event = EventOf(overlapped);
        if (event) event->Reset();
        return port_.Finish(overlapped, event.get(), ERROR_INVALID_PARAMETER, 0, written);
    }
    // A transfer writes one byte a call: what a write that completes at once does is kept to
    // the write() itself, one lock, and the record's event reset and set.
    std::lock_guard writeLock(writeMutex_);
    const std::shared_ptr<EventObject>& event = WriteEventLocked(overlapped);
    if (event) event->Reset();
    if (port_.Closing()) return Fail(ERROR_INVALID_HANDLE);
    if (port_.Vanished()) return port_.Finish(overlapped, event.get(), kErrorPortVanished, 0, written);
    const std::uint64_t t = port_.WriteTimeouts();
    const bool bounded = tty_ && t != 0;
    // The time-out runs from when the line is first found full: a write that completes at
    // once never reads the clock.
    Deadline deadline;
    bool deadlineStarted = false;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const std::uint64_t abortGen = port_.WriteAbortGen();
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
            if (port_.Closing() || port_.WriteAbortGen() != abortGen) {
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
        if (status == kErrorPortVanished) {
            std::lock_guard lock(port_.Mutex());
            port_.VanishLocked();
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
    if (done > 0 && virtualLine_)
        lastVirtualWrite_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    if (done > 0 && tty_ && port_.TxEmptyWanted()) {
        std::lock_guard lock(port_.Mutex());
        port_.WatchTxEmptyLocked();
    }
    return port_.Finish(overlapped, event.get(), status, done, written);
}

long SerialDevice::WaitForLineLocked(std::uint64_t abortGen, Deadline& deadline, bool& deadlineStarted,
                                     std::uint64_t deadlineMs) {
    const std::uint32_t perSecond = std::max<std::uint32_t>(lineBytesPerSecond_, 1);
    const std::size_t backlog = std::max<std::size_t>(kLeastBacklog, std::size_t {perSecond} * kBacklogMs / 1000);
    if (outQueueBound_ <= backlog) return 0;  // cannot be more than the backlog: no need to ask
    for (;;) {
        int queued = 0;
        if (port_.Vanished() || ::ioctl(fd_, TIOCOUTQ, &queued) != 0) queued = 0;  // the next write tells why
        outQueueBound_ = static_cast<std::size_t>(std::max(queued, 0));
        if (outQueueBound_ <= backlog) return 0;
        if (port_.Closing() || port_.WriteAbortGen() != abortGen) return -1;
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
        writeEvent_ = overlapped && overlapped->hEvent ? Handles().FindAs<EventObject>(overlapped->hEvent) : nullptr;
        writeEventHandle_ = handle;
        writeEventRemovals_ = removals;
    }
    return writeEvent_;
}

}  // namespace flashmon::device::posix
