// The Windows comm semantics shared by the emulated ports: the input queue, events and the
// pending wait, reads bounded by the time-outs, status, stored settings, purges and close.
#include "EmulatedPort.h"

#include <algorithm>

namespace flashmon::device {

namespace {

constexpr ULONG_PTR kStatusPending = 0x103;  // OVERLAPPED::Internal of a wait still running

// The read time-outs of one read, as the serial driver reads them.
struct ReadBounds {
    bool returnAtOnce = false;   // MAXDWORD, 0, 0: what is queued, at once
    bool firstByteEnds = false;  // MAXDWORD, MAXDWORD, n: the first byte ends it (or n ms)
    Deadline total;              // the whole read's bound
    DWORD intervalMs = 0;        // the longest gap after a byte; 0: none
};

// Turns the stored time-outs into the bounds of one read, counted from now. With multiplier 2,
// constant 100 and toRead 10 the total is 2 * 10 + 100 = 120 ms. With both zero there is no total
// bound, and unless returnAtOnce is set the read can wait without limit for its first byte.
ReadBounds BoundsOf(const COMMTIMEOUTS& t, DWORD toRead) {
    ReadBounds b;
    b.returnAtOnce = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                     t.ReadTotalTimeoutConstant == 0;
    b.firstByteEnds = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword;
    if (b.firstByteEnds) {
        b.total = Deadline::Start(t.ReadTotalTimeoutConstant);
    } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
        // Widened first, since the product can exceed 32 bits; even the largest values sum to less
        // than 2^64.
        b.total = Deadline::Start(std::uint64_t {t.ReadTotalTimeoutMultiplier} * toRead + t.ReadTotalTimeoutConstant);
    }
    if (t.ReadIntervalTimeout != kMaxDword) b.intervalMs = t.ReadIntervalTimeout;
    return b;
}

}  // namespace

DCB EmulatedPort::DefaultState() {
    DCB dcb {};
    dcb.DCBlength = sizeof(DCB);
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    return dcb;
}

EmulatedPort::EmulatedPort(BackEnd& backEnd, const DCB& initial, DWORD serialRefusal)
    : backEnd_(backEnd), serialRefusal_(serialRefusal), dcb_(initial) {}

// Only the first call does the work and returns true. The raised generations and the notification
// make blocked reads end with ERROR_OPERATION_ABORTED, and a pending wait is completed with the
// same code. It does not wait for those callers to leave, so the object must outlive them.
bool EmulatedPort::Close() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    closing_ = true;
    ++readAbortGen_;
    ++writeAbortGen_;
    CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
    changed_.notify_all();
    return true;
}

DWORD EmulatedPort::RefusalLocked(Call call) const {
    if (closed_) return ERROR_INVALID_HANDLE;
    return call == Call::Serial ? serialRefusal_ : 0;
}

// The record is filled in before the event is set, because a thread woken by the event may read it
// at once. The count is stored on failure too, so an aborted read still tells how many bytes it
// took.
BOOL EmulatedPort::Finish(OVERLAPPED* overlapped, RecordEvent* event, DWORD status, DWORD count,
                          DWORD* transferred) {
    if (transferred) *transferred = count;
    if (overlapped) {
        overlapped->Internal = status;
        overlapped->InternalHigh = count;
    }
    if (event) event->Set();
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

// Settings

BOOL EmulatedPort::Setup(DWORD inQueue, DWORD outQueue) {
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    if (inQueue > 0) inLimit_ = inQueue;  // a threshold only: nothing is allocated up front
    outSize_ = outQueue;
    backEnd_.Wake();
    return TRUE;
}

BOOL EmulatedPort::GetState(DCB* dcb) {
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    // Works on a copy, so a failure in the back end leaves the caller's DCB untouched.
    DCB current = dcb_;
    if (const DWORD code = backEnd_.ReadStateLocked(current)) return Fail(code);
    *dcb = current;
    return TRUE;
}

BOOL EmulatedPort::SetState(const DCB* dcb) {
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    {
        std::lock_guard lock(mutex_);
        if (const DWORD refused = RefusalLocked()) return Fail(refused);
        // The back end goes first: settings it refuses must not end up in dcb_.
        if (const DWORD code = backEnd_.ApplyStateLocked(*dcb)) return Fail(code);
        dcb_ = *dcb;
    }
    backEnd_.AfterControl();
    return TRUE;
}

BOOL EmulatedPort::SetTimeouts(const COMMTIMEOUTS* timeouts) {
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

// Events and the pending wait

BOOL EmulatedPort::SetMask(DWORD mask) {
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    mask_ = mask;
    txEmptyWanted_ = (mask & EV_TXEMPTY) != 0;
    // Events gathered under the old mask are forgotten, and a pending wait ends successfully with
    // an event mask of 0, so callers must accept an empty result.
    history_ = 0;
    CompleteWaitLocked(0, ERROR_SUCCESS);
    backEnd_.MaskChangedLocked();
    return TRUE;
}

BOOL EmulatedPort::WaitEvent(DWORD* eventMask, OVERLAPPED* overlapped) {
    if (!eventMask) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<RecordEvent> event = backEnd_.EventOf(overlapped);
    std::unique_lock lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    if (waitPending_) return Fail(ERROR_INVALID_PARAMETER);  // one wait at a time
    if (event) event->Reset();
    if (const DWORD due = history_ & mask_) {
        history_ &= ~due;
        *eventMask = due;
        return Finish(overlapped, event.get(), ERROR_SUCCESS, 0, nullptr);
    }
    // Nothing will ever come: say so at once rather than leave the caller waiting.
    if (vanished_) return Fail(kErrorPortVanished);
    // Nothing to report yet: pending, also with an empty mask, so that a caller that waits
    // again at once after every completion never spins.
    OVERLAPPED local {};
    waitPending_ = true;
    waitOut_ = eventMask;
    waitRecord_ = overlapped ? overlapped : &local;
    waitEvent_ = std::move(event);
    waitRecord_->Internal = kStatusPending;
    if (overlapped) return Fail(ERROR_IO_PENDING);
    // Leaves only once the port no longer points at the local record. Testing waitPending_ alone
    // would not do: another thread may have started a new wait before this one gets to run.
    changed_.wait(lock, [&] { return !(waitPending_ && waitRecord_ == &local); });
    return local.Internal == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(local.Internal));
}

BOOL EmulatedPort::OverlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
    std::unique_lock lock(mutex_);
    // Only an event wait can still be running here, as Read does its work before it returns. Any
    // other record is therefore taken as complete and its stored result is returned.
    if (waitPending_ && waitRecord_ == overlapped) {
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        changed_.wait(lock, [&] { return !(waitPending_ && waitRecord_ == overlapped); });
    }
    if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    const auto status = static_cast<DWORD>(overlapped->Internal);
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

// Events outside the mask are dropped. The rest are kept in history_ as bits, so ten EV_RXCHAR
// before the next WaitEvent are reported once; a pending wait takes them immediately.
void EmulatedPort::RaiseLocked(DWORD events) {
    history_ |= events & mask_;
    if (waitPending_ && (history_ & mask_)) {
        const DWORD due = history_ & mask_;
        history_ &= ~due;
        CompleteWaitLocked(due, ERROR_SUCCESS);
    }
}

void EmulatedPort::CompleteWaitLocked(DWORD mask, DWORD status) {
    if (!waitPending_) return;
    *waitOut_ = mask;
    waitRecord_->Internal = status;
    waitRecord_->InternalHigh = 0;
    // The event is taken out and the record let go before Set: once signalled, the caller may free
    // or reuse its record, so nothing may touch it afterwards.
    std::shared_ptr<RecordEvent> event = std::move(waitEvent_);
    waitPending_ = false;
    waitOut_ = nullptr;
    waitRecord_ = nullptr;
    if (event) event->Set();
    changed_.notify_all();
}

// Leaves the input queue as it is, so that woken reads can still take what arrived before the port
// went; they get the error only once nothing is left.
void EmulatedPort::VanishLocked() {
    if (vanished_) return;
    vanished_ = true;
    backEnd_.VanishedLocked();
    CompleteWaitLocked(0, kErrorPortVanished);
    changed_.notify_all();
}

void EmulatedPort::WatchTxEmptyLocked() {
    if (!(mask_ & EV_TXEMPTY)) return;
    txWatch_ = true;
    CheckTxEmptyLocked();
    if (txWatch_) backEnd_.Wake();
}

void EmulatedPort::CheckTxEmptyLocked() {
    if (!txWatch_) return;
    if (backEnd_.OutputDrainedLocked()) {
        txWatch_ = false;
        RaiseLocked(EV_TXEMPTY);
    }
}

// The input queue and reads

DWORD EmulatedPort::QueueLocked(const unsigned char* bytes, std::size_t count) {
    DWORD events = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        // Checked before the fNull filter: with EvtChar 0 and fNull set, a zero byte raises
        // EV_RXFLAG though it is not queued. The cast matters where char is signed, as an EvtChar
        // of 0xFF would otherwise compare as -1.
        if (c == static_cast<unsigned char>(dcb_.EvtChar)) events |= EV_RXFLAG;
        if (c == 0 && dcb_.fNull) continue;
        in_.push_back(c);
        events |= EV_RXCHAR;
    }
    return events;
}

void EmulatedPort::ReportLocked(DWORD events) {
    if (!events) return;
    RaiseLocked(events);
    changed_.notify_all();
}

std::size_t EmulatedPort::TakeLocked(unsigned char* out, std::size_t count, bool& freedFullQueue) {
    if (in_.size() < count) backEnd_.FillLocked(count - in_.size());
    const std::size_t take = std::min(in_.size(), count);
    if (take == 0) return 0;
    // Judged before the bytes are removed, and or-ed so that a true from an earlier round is kept.
    // The queue may exceed inLimit_, hence >=.
    freedFullQueue |= in_.size() >= inLimit_;
    std::copy_n(in_.begin(), take, out);
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
    return take;
}

// Holds the caller until the read ends, overlapped or not. Each round takes what is there, checks
// the reasons to stop, then sleeps on changed_. With a total of 120 ms and an interval of 20 ms, 3
// bytes arriving at 30 ms set the gap to end at 50 ms; if no more come, the read succeeds then
// with 3 bytes.
BOOL EmulatedPort::Read(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
    std::shared_ptr<RecordEvent> event = backEnd_.EventOf(overlapped);
    if (event) event->Reset();
    if (!buffer && toRead > 0) return Finish(overlapped, event.get(), ERROR_INVALID_PARAMETER, 0, read);
    std::unique_lock lock(mutex_);
    if (const DWORD refused = RefusalLocked(Call::Any)) return Fail(refused);
    if (serialRefusal_ != 0) {
        DWORD got = 0;
        const DWORD status = backEnd_.ReadDirectLocked(buffer, toRead, got);
        return Finish(overlapped, event.get(), status, got, read);
    }

    const ReadBounds bounds = BoundsOf(timeouts_, toRead);
    auto* out = static_cast<unsigned char*>(buffer);
    // Remembering the generation lets an abort end the reads running at that moment without
    // touching reads that start later.
    const std::uint64_t abortGen = readAbortGen_;
    DWORD got = 0;
    DWORD status = ERROR_SUCCESS;
    bool freedFullQueue = false;
    Deadline gap;  // no bound before the first byte
    for (;;) {
        const std::size_t took = TakeLocked(out + got, toRead - got, freedFullQueue);
        got += static_cast<DWORD>(took);
        if (took > 0 && bounds.intervalMs != 0) gap = Deadline::Start(bounds.intervalMs);
        // Checked before the vanished, abort and time-out tests, so a filled buffer counts as
        // success whatever else happened; a read of 0 bytes ends here at once.
        if (got == toRead) break;
        if (vanished_) {  // what came before it went is still delivered
            if (got == 0) status = kErrorPortVanished;
            break;
        }
        if (bounds.returnAtOnce || (bounds.firstByteEnds && got > 0)) break;
        if (closed_ || readAbortGen_ != abortGen) {
            status = ERROR_OPERATION_ABORTED;
            break;
        }
        const Deadline wake = Deadline::Earlier(bounds.total, gap);
        if (wake.Expired()) break;  // timed out: success with what came
        if (freedFullQueue) {
            // The back end stopped filling a full queue: what it holds comes now, not after
            // this read's time-out.
            backEnd_.Wake();
            freedFullQueue = false;
        }
        wake.WaitOn(changed_, lock);
    }
    lock.unlock();
    // Covers the ways out of the loop that skipped the wake above, such as a buffer filled at once
    // from a full queue.
    if (freedFullQueue) backEnd_.Wake();
    return Finish(overlapped, event.get(), status, got, read);
}

// Status and purges

BOOL EmulatedPort::ClearError(DWORD* errors, COMSTAT* stat) {
    std::lock_guard lock(mutex_);
    if (const DWORD refused = RefusalLocked()) return Fail(refused);
    backEnd_.RefreshLocked();
    if (errors) *errors = errors_;
    errors_ = 0;
    if (stat) {
        *stat = COMSTAT {};
        stat->cbInQue = static_cast<DWORD>(in_.size());
        stat->fXoffHold = outputStopped_ ? 1 : 0;
        backEnd_.StatusLocked(*stat);
    }
    // Reported only after errors and stat are filled in, and not while bytes remain, so that a
    // caller can read those first.
    if (vanished_ && in_.empty()) return Fail(kErrorPortVanished);
    return TRUE;
}

BOOL EmulatedPort::Purge(DWORD flags) {
    if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    bool followUp = false;
    {
        std::lock_guard lock(mutex_);
        if (const DWORD refused = RefusalLocked()) return Fail(refused);
        if (flags & PURGE_RXCLEAR) in_.clear();
        followUp = backEnd_.PurgeLocked(flags);
        // Ends the reads running now; PURGE_RXCLEAR alone empties the queue and leaves them
        // waiting.
        if (flags & PURGE_RXABORT) ++readAbortGen_;
        if (flags & PURGE_TXABORT) ++writeAbortGen_;
        if (flags & (PURGE_RXABORT | PURGE_TXABORT)) CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
        changed_.notify_all();
    }
    if (followUp) backEnd_.AfterControl();
    return TRUE;
}

}  // namespace flashmon::device
