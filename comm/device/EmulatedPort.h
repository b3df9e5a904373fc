// The Windows comm semantics that the termios emulation (posix/SerialDevice) and the network
// ports (net/NetDevice) both emulate over a byte stream of their own: the input queue and its
// limit, the event mask and the events seen since the last report, the one pending event wait
// and how it ends, GetOverlappedResult, the read and write abort generations, reads bounded by
// the time-outs, ClearCommError's bookkeeping, the stored settings, purges and close.
//
// A back end owns one port and keeps only its own I/O: it fills the queue (QueueLocked and
// ReportLocked, from a thread of its own), says when its output has drained, applies settings
// to its line and signals the events of overlapped records as its platform does (BackEnd).
// One mutex guards the port and whatever of the back end's state goes with it.
//
// How a pending wait ends: an event in the mask (mask written, record's event signalled);
// SetCommMask (mask 0, success); a purge with an abort flag or Close (mask 0,
// ERROR_OPERATION_ABORTED); the stream vanishing (mask 0, kErrorPortVanished). A vanished port
// fails reads with that code once the bytes received before it went are read, and each new
// wait at once once the events before it have been reported.
//
// Only wintypes.h and the standard library: it is built for Windows too, with the real types.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "Deadline.h"
#include "LastError.h"
#include "wintypes.h"

namespace flashmon::device {

// MAXDWORD, which gives the read time-outs their special meanings.
inline constexpr DWORD kMaxDword = 0xFFFFFFFFu;

// The event of an overlapped record, as a back end signals it.
class RecordEvent {
public:
    virtual void Set() = 0;
    virtual void Reset() = 0;

protected:
    ~RecordEvent() = default;
};

class EmulatedPort {
public:
    // What a back end does for the port. The ...Locked ones run with Mutex() held.
    class BackEnd {
    public:
        // The event of an overlapped record (nothing when it has none): found when a call
        // starts, reset, and set when the call ends.
        virtual std::shared_ptr<RecordEvent> EventOf(const OVERLAPPED* overlapped) = 0;
        // Wakes the thread that fills the queue: room again, a new limit, a drain to watch.
        virtual void Wake() = 0;
        // True once all that was written has left (EV_TXEMPTY).
        virtual bool OutputDrainedLocked() = 0;
        // A read wants more bytes than are queued: take in up to want that are there now.
        virtual void FillLocked(std::size_t want) { (void)want; }
        // A read of what is no serial line (refused serial calls): straight from the source.
        virtual DWORD ReadDirectLocked(void* buffer, DWORD toRead, DWORD& got) {
            (void)buffer, (void)toRead, got = 0;
            return ERROR_INVALID_FUNCTION;
        }
        // The mask changed (the back end may poll lines only while it asks for them).
        virtual void MaskChangedLocked() {}
        // The stream has gone, before the pending wait ends.
        virtual void VanishedLocked() {}
        // GetCommState: the stored block, as the line really runs (a refusal code, or 0).
        virtual DWORD ReadStateLocked(DCB& current) {
            (void)current;
            return 0;
        }
        // SetCommState: puts dcb on the line, or refuses with a code; the port stores it after.
        virtual DWORD ApplyStateLocked(const DCB& dcb) = 0;
        // ClearCommError: brings the events and errors up to date before they are taken.
        virtual void RefreshLocked() {}
        // ClearCommError: what the back end knows of the status beyond the queue (cbInQue and
        // fXoffHold hold the port's count and SETXOFF when it is called).
        virtual void StatusLocked(COMSTAT& stat) = 0;
        // PurgeComm: the back end's own queues; true when it has something to do once the
        // mutex is released (AfterControl).
        virtual bool PurgeLocked(DWORD flags) = 0;
        // After a change of settings or a purge that asked for it, without the mutex.
        virtual void AfterControl() {}

    protected:
        ~BackEnd() = default;
    };

    // The control block a serial driver starts with: binary, DTR and RTS on, the flow-control
    // limits; a back end adds what its line runs.
    static DCB DefaultState();

    // serialRefusal: why serial calls are refused (0: they are not), for a device that is no
    // serial line; its reads then go to ReadDirectLocked.
    EmulatedPort(BackEnd& backEnd, const DCB& initial, DWORD serialRefusal = 0);
    EmulatedPort(const EmulatedPort&) = delete;
    EmulatedPort& operator=(const EmulatedPort&) = delete;

    // Ends the pending wait and every transfer that waits; false when it was closed already.
    // The back end then stops its thread.
    bool Close();

    // The operations of the device services; each refusal sets the back end's last error.
    BOOL Setup(DWORD inQueue, DWORD outQueue);
    BOOL GetState(DCB* dcb);
    BOOL SetState(const DCB* dcb);
    BOOL SetTimeouts(const COMMTIMEOUTS* timeouts);
    BOOL SetMask(DWORD mask);
    BOOL WaitEvent(DWORD* eventMask, OVERLAPPED* overlapped);
    BOOL Read(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
    BOOL OverlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
    BOOL ClearError(DWORD* errors, COMSTAT* stat);
    BOOL Purge(DWORD flags);

    // Ends a transfer that ran in the caller's thread: status and count into the record, its
    // event signalled, as the system does for an overlapped transfer that completed at once.
    BOOL Finish(OVERLAPPED* overlapped, RecordEvent* event, DWORD status, DWORD count, DWORD* transferred);

    // The back end's side. The ...Locked ones with Mutex() held.
    std::mutex& Mutex() { return mutex_; }
    // Notified when bytes are queued, a wait ends, a transfer is aborted, the stream vanishes
    // or the port closes; a back end notifies it too when its own holds change.
    std::condition_variable& Changed() { return changed_; }

    // The "is it open" guard: why a call cannot go on, or 0 when it can. Closed:
    // ERROR_INVALID_HANDLE; a serial call (Call::Serial) on what is no serial line: the
    // refusal given at construction.
    enum class Call { Any, Serial };
    DWORD RefusalLocked(Call call = Call::Serial) const;
    bool ClosedLocked() const { return closed_; }
    // Also read without the mutex, by writes.
    bool Closing() const { return closing_; }
    bool Vanished() const { return vanished_; }

    // The input queue: how many bytes wait, and room for how many more before the limit.
    std::size_t QueuedLocked() const { return in_.size(); }
    std::size_t RoomLocked() const { return inLimit_ > in_.size() ? inLimit_ - in_.size() : 0; }
    // Whether the back end should read on: room in the queue, and the stream still there.
    bool WantsInputLocked() const { return !vanished_ && in_.size() < inLimit_; }
    // Queues received bytes (EvtChar seen, NULs stripped as the control block says); the
    // events they make, for ReportLocked.
    DWORD QueueLocked(const unsigned char* bytes, std::size_t count);
    // Reports the events of received bytes: to the pending wait, and to waiting reads.
    void ReportLocked(DWORD events);
    // Events found on the line (modem lines, errors, break, drain).
    void RaiseLocked(DWORD events);
    // Line errors (CE_*) for the next ClearCommError.
    void AddErrorsLocked(DWORD errors) { errors_ |= errors; }
    // The stream has gone: ends a pending wait with kErrorPortVanished.
    void VanishLocked();

    // EV_TXEMPTY: whether the mask asks for it (read without the mutex), whether a drain is
    // watched, watching one after a write, and looking whether it has come.
    bool TxEmptyWanted() const { return txEmptyWanted_; }
    bool TxWatchLocked() const { return txWatch_; }
    void WatchTxEmptyLocked();
    void CheckTxEmptyLocked();

    const DCB& StateLocked() const { return dcb_; }
    DWORD MaskLocked() const { return mask_; }
    COMMTIMEOUTS TimeoutsLocked() const { return timeouts_; }
    // The write time-outs, read without the mutex: multiplier in the high half, constant in
    // the low.
    std::uint64_t WriteTimeouts() const { return writeTimeouts_; }
    // SETXOFF / SETXON.
    bool OutputStoppedLocked() const { return outputStopped_; }
    void StopOutputLocked(bool stopped) { outputStopped_ = stopped; }
    // A write ends ERROR_OPERATION_ABORTED once this has moved from what it was at its start.
    std::uint64_t WriteAbortGen() const { return writeAbortGen_; }

private:
    void CompleteWaitLocked(DWORD mask, DWORD status);
    // Moves up to count queued bytes to out, after asking the back end for what it holds.
    // Notes in freedFullQueue when the queue was full, so the back end, which stopped
    // reading, must be woken.
    std::size_t TakeLocked(unsigned char* out, std::size_t count, bool& freedFullQueue);

    BackEnd& backEnd_;
    const DWORD serialRefusal_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::atomic<bool> closing_ {false};
    std::atomic<bool> vanished_ {false};
    std::deque<unsigned char> in_;
    std::size_t inLimit_ = 4096;
    DWORD outSize_ = 2048;
    DCB dcb_ {};
    COMMTIMEOUTS timeouts_ {};
    std::atomic<std::uint64_t> writeTimeouts_ {0};
    DWORD mask_ = 0;
    std::atomic<bool> txEmptyWanted_ {false};
    DWORD history_ = 0;  // events in the mask since the last report
    DWORD errors_ = 0;   // CE_* since the last ClearCommError
    bool txWatch_ = false;
    bool outputStopped_ = false;
    std::uint64_t readAbortGen_ = 0;
    std::atomic<std::uint64_t> writeAbortGen_ {0};

    bool waitPending_ = false;
    DWORD* waitOut_ = nullptr;
    OVERLAPPED* waitRecord_ = nullptr;
    std::shared_ptr<RecordEvent> waitEvent_;
};

}  // namespace flashmon::device
