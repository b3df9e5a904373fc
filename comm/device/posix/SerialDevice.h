// One open serial device: the file descriptor, our own input queue, the event mask and the
// pending event wait, the time-outs and the stored control block.
//
// A monitor thread per device drains the descriptor into the input queue (poll() on the
// descriptor and a wake pipe, never a spin). Draining into a queue of our own makes the
// events exact: EV_RXCHAR means "bytes arrived since the last report", so received bytes
// left unread do not wake a waiting thread again; it also gives EV_RXFLAG, the NUL strip
// and cbInQue. Reads and writes finish in the calling thread, bounded by the time-outs, and
// so complete "at once"; only event waits stay pending.
//
// How a pending wait ends: an event in the mask (mask written, record's event signalled);
// SetCommMask (mask 0, success); PurgeComm with an abort flag or CloseHandle (mask 0,
// ERROR_OPERATION_ABORTED); the device vanishing (mask 0, kErrorDeviceVanished, 31). A vanished
// device fails reads and writes with that code too once the bytes received before it went are
// read, and each new wait at once once the events before it have been reported.
//
// The code is in three files: SerialDevice.cpp (open, close, settings, line control, status),
// SerialMonitor.cpp (the monitor thread, the input queue, events and the pending wait) and
// SerialTransfer.cpp (reads and writes).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Deadline.h"
#include "EventObject.h"
#include "KernelObject.h"

namespace flashmon::device::posix {

class SerialDevice final : public KernelObject {
public:
    static constexpr Kind kKind = Kind::Device;

    // Opens path for reading and writing, exclusively, in raw mode. Nothing and error set
    // when it cannot.
    static std::shared_ptr<SerialDevice> Open(const std::string& path, DWORD& error);
    ~SerialDevice() override;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    void Close() override;

    // The operations of the device services; each refusal sets the thread's last error.
    DWORD FileType();
    BOOL Setup(DWORD inQueue, DWORD outQueue);
    BOOL GetState(DCB* dcb);
    BOOL SetState(const DCB* dcb);
    BOOL SetTimeouts(const COMMTIMEOUTS* timeouts);
    BOOL SetMask(DWORD mask);
    BOOL WaitEvent(DWORD* eventMask, OVERLAPPED* overlapped);
    BOOL Read(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
    BOOL Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
    BOOL OverlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
    BOOL ClearError(DWORD* errors, COMSTAT* stat);
    BOOL ModemStatus(DWORD* modemStat);
    BOOL Escape(DWORD function);
    BOOL Purge(DWORD flags);

private:
    SerialDevice(int fd, bool tty);

    // The "is it open" guard: why a call cannot go on, or 0 when it can. Closed:
    // ERROR_INVALID_HANDLE; a serial call (Call::Serial) on what is not a tty:
    // kErrorInvalidFunction. With mutex_ held.
    enum class Call { Any, Serial };
    DWORD RefusalLocked(Call call = Call::Serial) const;

    // The monitor (SerialMonitor.cpp).
    bool StartMonitor(DWORD& error);
    void MonitorLoop();
    void WakeMonitor();

    // The helpers below run with mutex_ held.
    std::size_t PumpLocked(std::size_t limit);
    std::size_t TakeLocked(unsigned char* out, std::size_t count, bool& freedFullQueue);
    void RaiseLocked(DWORD events);
    void CompleteWaitLocked(DWORD mask, DWORD status);
    // The device has gone (hang-up, EIO, ENXIO): ends a pending wait with the vanished code.
    void VanishLocked();
    bool WantsLinePollLocked() const;
    void PollLinesLocked();
    void CheckTxEmptyLocked();
    // The event of a write's record (nothing when it has none, or a handle that is no event);
    // with writeMutex_ held.
    const std::shared_ptr<EventObject>& WriteEventLocked(const OVERLAPPED* overlapped);

    const int fd_;
    const bool tty_;
    const bool virtualLine_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread monitor_;

    std::mutex mutex_;
    std::condition_variable changed_;  // bytes queued, wait ended, abort, vanish, close
    bool closed_ = false;
    std::atomic<bool> vanished_ {false};  // also read by writes, which do not take mutex_
    std::deque<unsigned char> in_;
    std::size_t inLimit_ = 4096;
    DWORD outSize_ = 2048;
    DCB dcb_ {};
    COMMTIMEOUTS timeouts_ {};
    DWORD mask_ = 0;
    DWORD history_ = 0;  // events in the mask since the last report
    DWORD errors_ = 0;   // CE_* since the last ClearCommError
    bool txWatch_ = false;
    bool outputStopped_ = false;
    std::uint64_t readAbortGen_ = 0;

    bool waitPending_ = false;
    DWORD* waitOut_ = nullptr;
    OVERLAPPED* waitRecord_ = nullptr;
    std::shared_ptr<EventObject> waitEvent_;

    bool modemSupported_ = false;
    int lastModem_ = 0;
    bool countersSupported_ = false;
    struct Counters {
        int frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
    } lastCounters_;

    std::mutex writeMutex_;  // one write at a time; not held by anything that waits for input
    std::atomic<std::uint64_t> writeAbortGen_ {0};
    std::atomic<bool> closing_ {false};
    // What a write needs of the state under mutex_, kept beside it so that a write that
    // completes at once takes no lock but writeMutex_: the write time-outs (multiplier in the
    // high half, constant in the low), and whether the mask asks for EV_TXEMPTY.
    std::atomic<std::uint64_t> writeTimeouts_ {0};
    std::atomic<bool> txEmptyWanted_ {false};
    // The line's rate in bytes per second, as the control block last set it: a write waits
    // until the driver holds no more than what the line carries in some 20 ms.
    std::atomic<std::uint32_t> lineBytesPerSecond_ {0};
    // No more than this many bytes can wait in the driver (with writeMutex_ held): what it held
    // when last asked, plus what was written since. While it stays within the backlog a write
    // asks the driver nothing.
    std::size_t outQueueBound_ = 0;
    // Waits until the driver holds at most the backlog, or deadline (started on first need)
    // passes, or the write is aborted; the bytes still waiting when it gives up (0: gone), or
    // -1 when aborted. With writeMutex_ held.
    long WaitForLineLocked(std::uint64_t abortGen, Deadline& deadline, bool& deadlineStarted,
                           std::uint64_t deadlineMs);
    // The event of the last write's record, found once (with writeMutex_ held): valid while the
    // record names the same handle and no handle has been closed since.
    HANDLE writeEventHandle_ = nullptr;
    std::uint64_t writeEventRemovals_ = 0;
    std::shared_ptr<EventObject> writeEvent_;
};

}  // namespace flashmon::device::posix
