// One open serial device: the file descriptor, its monitor thread, the termios line settings,
// the modem lines and the waits of writes for the line; the Windows comm semantics on top
// (input queue, events and the pending wait, reads bounded by the time-outs, status, stored
// settings) are the EmulatedPort it owns (device/EmulatedPort.h), which it serves as back end.
//
// A monitor thread per device drains the descriptor into the port's input queue (poll() on the
// descriptor and a wake pipe, never a spin). Draining into a queue of our own makes the
// events exact: EV_RXCHAR means "bytes arrived since the last report", so received bytes
// left unread do not wake a waiting thread again; it also gives EV_RXFLAG, the NUL strip
// and cbInQue. Reads and writes finish in the calling thread, bounded by the time-outs, and
// so complete "at once"; only event waits stay pending.
//
// A device that vanished (pty master closed, USB adapter unplugged: hang-up, EIO, ENXIO) fails
// writes with kErrorPortVanished (31) at once, and reads, waits and status calls as the port
// says once what came before it has been taken.
//
// The code is in three files: SerialDevice.cpp (open, close, settings, line control, status),
// SerialMonitor.cpp (the monitor thread, filling the queue, the line events) and
// SerialTransfer.cpp (writes, and reads of what is no tty).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "EventObject.h"
#include "KernelObject.h"
#include "device/Deadline.h"
#include "device/EmulatedPort.h"

namespace flashmon::device::posix {

class SerialDevice final : public KernelObject, private EmulatedPort::BackEnd {
public:
    static constexpr Kind kKind = Kind::Device;

    // Opens path for reading and writing, exclusively, in raw mode. Nothing and error set
    // when it cannot.
    static std::shared_ptr<SerialDevice> Open(const std::string& path, DWORD& error);
    ~SerialDevice() override;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    void Close() override;

    // The operations of the device services that are the port's (settings, events, reads,
    // status, purges); each refusal sets the thread's last error.
    EmulatedPort& Port() { return port_; }
    // The device's own; the same.
    DWORD FileType();
    BOOL Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
    BOOL ModemStatus(DWORD* modemStat);
    BOOL Escape(DWORD function);

private:
    SerialDevice(int fd, bool tty);

    // EmulatedPort::BackEnd (the ...Locked ones with the port's mutex held).
    std::shared_ptr<RecordEvent> EventOf(const OVERLAPPED* overlapped) override;
    void Wake() override { WakeMonitor(); }
    bool OutputDrainedLocked() override;
    void FillLocked(std::size_t want) override { PumpLocked(want); }
    DWORD ReadDirectLocked(void* buffer, DWORD toRead, DWORD& got) override;
    void MaskChangedLocked() override { WakeMonitor(); }  // the line poll may start or stop
    DWORD ReadStateLocked(DCB& current) override;
    DWORD ApplyStateLocked(const DCB& dcb) override;
    void RefreshLocked() override;
    void StatusLocked(COMSTAT& stat) override;
    bool PurgeLocked(DWORD flags) override;

    // The monitor (SerialMonitor.cpp).
    bool StartMonitor(DWORD& error);
    void MonitorLoop();
    void WakeMonitor();

    // The helpers below run with the port's mutex held.
    // Takes in up to limit bytes the descriptor holds now and reports their events; the monitor
    // may hold back the report of bytes that stream in (ReportReceivedLocked).
    std::size_t PumpLocked(std::size_t limit, bool monitor = false);
    void ReportReceivedLocked(DWORD events, bool mayHold);
    // The monitor's poll time-out: until a held report of received bytes is due, or lines
    // polled every kLinePollMs, or none (-1).
    int MonitorTimeoutLocked(bool periodic) const;
    bool WantsLinePollLocked() const;
    void PollLinesLocked();
    // The event of a write's record (nothing when it has none, or a handle that is no event);
    // with writeMutex_ held.
    const std::shared_ptr<EventObject>& WriteEventLocked(const OVERLAPPED* overlapped);

    const int fd_;
    const bool tty_;
    const bool virtualLine_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread monitor_;

    // Its mutex also guards the monitor's line state below.
    EmulatedPort port_;

    // Bytes that stream in (each read less than kRxStreamGap after the last) are reported to
    // the pending wait at most once every kRxReportEvery: each report is a hand-over to the
    // host, and a USB adapter at 57600 hands bytes on every millisecond. Bytes after a pause,
    // a prompt's end typed or sent on its own, are reported at once.
    static constexpr std::chrono::milliseconds kRxReportEvery {8};
    static constexpr std::chrono::microseconds kRxStreamGap {1500};
    bool rxHeld_ = false;
    std::chrono::steady_clock::time_point lastRxReport_ {}, lastRxArrival_ {};

    bool modemSupported_ = false;
    int lastModem_ = 0;
    bool countersSupported_ = false;
    struct Counters {
        int frame = 0, overrun = 0, parity = 0, brk = 0, bufOverrun = 0;
    } lastCounters_;

    std::mutex writeMutex_;  // one write at a time; not held by anything that waits for input
    // The line's rate in bytes per second, as the control block last set it: a write waits
    // until the driver holds no more than what the line carries in some 20 ms.
    std::atomic<std::uint32_t> lineBytesPerSecond_ {0};
    // A pseudo-terminal keeps no count of what its other side has not read, and a far end that
    // holds the line does so a moment after the bytes reach it: for kVirtualSettle after a
    // write, its output counts as not yet sent (ClearCommError shows one byte queued).
    static constexpr std::chrono::milliseconds kVirtualSettle {30};
    std::atomic<std::chrono::steady_clock::rep> lastVirtualWrite_ {0};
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
