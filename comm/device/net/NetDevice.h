// One open network serial port: a TCP connection to a serial-to-network server, our own input
// queue filled by a reader thread, the event mask and the pending event wait, the time-outs and
// the control block, with the same semantics as the termios emulation (posix/SerialDevice.h):
// reads and writes finish in the calling thread bounded by the time-outs; only event waits stay
// pending. EV_TXEMPTY follows the socket's send queue.
//
// In RFC 2217 mode the stream is Telnet: data bytes 0xFF are doubled both ways; the control
// block, DTR/RTS, break and purges go to the server as COM-PORT-OPTION commands, and the
// server's modem-state and line-state notifications become modem status and events. No call
// ever waits for the server's answer: ser2net leaves some requests unanswered (DTR/RTS on a
// line without modem lines), and a port must work all the same. Requests made before the server
// has accepted the option are sent once it does. Nor does any call wait without bound for a
// server that has stopped reading: a request waits a few hundred ms for room and else stays
// queued; a write ends with its time-out; a close never waits for what is still unsent.
//
// A connection that ends (the server gone, the network down) is a device that vanished: a
// pending wait ends, and reads (once the queue is empty), writes and new waits fail with the
// same code as a vanished serial device (ERROR_GEN_FAILURE).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "NetUrl.h"
#include "Socket.h"
#include "Telnet.h"
#include "device/DeviceServices.h"

namespace flashmon::device::net {

inline constexpr DWORD kErrorConnectionLost = ERROR_GEN_FAILURE;

// This thread's last error of the network devices, and why its last open failed.
DWORD LastErrorCode();
const std::string& LastOpenFailure();

class NetDevice final : private TelnetSink {
public:
    // Connects to url; events names the services whose event objects the overlapped records
    // carry (the device signals them). Nothing, with the last error and the reason set, when
    // the connection cannot be made. Once an open of url has failed or its connection was
    // lost, the next opens of it do not wait for a host that does not answer (at most
    // kRetryLook): the connect goes on in the background and a later open takes it.
    static std::shared_ptr<NetDevice> Open(const std::string& url, DeviceServices& events);
    ~NetDevice() override;
    NetDevice(const NetDevice&) = delete;
    NetDevice& operator=(const NetDevice&) = delete;

    void Close();

    // The operations of the device services; each refusal sets the thread's last error.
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
    NetDevice(sock::Handle fd, std::string url, bool rfc2217, DeviceServices& events);
    bool Start();
    void ReaderLoop();
    void WakeReader();

    // TelnetSink: called by the reader with mutex_ held.
    void Data(const std::uint8_t* bytes, std::size_t count) override;
    void Negotiation(std::uint8_t verb, std::uint8_t option) override;
    void Subnegotiation(std::uint8_t option, const Bytes& payload) override;

    // The helpers below run with mutex_ held.
    void RaiseLocked(DWORD events);
    void CompleteWaitLocked(DWORD mask, DWORD status);
    void VanishLocked();
    void QueueSettingsLocked();
    void CheckTxEmptyLocked();
    BOOL Finish(OVERLAPPED* overlapped, DWORD status, DWORD count, DWORD* transferred);

    // Sends the queued control messages, waiting at most kControlWait for the socket (a write
    // holding it sends them first) and for room; what did not go stays queued.
    void SendControl();
    // The reader's turn: what the socket takes at once, if no one else is sending.
    void FlushControlNow();
    // sendMutex_ held: sends the queue until giveUp says so while the socket is full. True
    // when all of it went; else the rest is put back at the front of the queue.
    bool FlushControlHeld(const std::function<bool()>& giveUp);
    // Sends a unit (sendMutex_ held), all of it unless giveUp says so while the socket is full
    // or the device closes; broken when the connection failed. The number of bytes sent.
    std::size_t SendUnit(const std::uint8_t* bytes, std::size_t count, bool escaped,
                         const std::function<bool()>& giveUp, bool& broken);
    void QueueControl(const Bytes& message);
    // mutex_ held: false (the message dropped) when the connection is gone or the queue is
    // backed up past kControlBacklog.
    bool QueueControlLocked(const Bytes& message);
    bool ControlBackedUpLocked() const;
    // A write's time is up: past its deadline, and the connection has taken nothing for kStall.
    bool TimedOut(const std::optional<std::chrono::steady_clock::time_point>& deadline) const;

    const sock::Handle fd_;
    const std::string url_;
    const bool rfc2217_;
    DeviceServices& events_;
    sock::Waker waker_;
    std::thread reader_;
    TelnetDecoder decoder_;

    std::mutex mutex_;
    std::condition_variable changed_;  // bytes queued, wait ended, abort, vanish, close, resume
    bool closed_ = false;
    bool vanished_ = false;
    std::deque<unsigned char> in_;
    std::size_t inLimit_ = 4096;
    DCB dcb_ {};
    COMMTIMEOUTS timeouts_ {};
    DWORD mask_ = 0;
    DWORD history_ = 0;
    DWORD errors_ = 0;
    bool txWatch_ = false;
    bool outputStopped_ = false;  // SETXOFF
    bool suspended_ = false;      // the server's FLOWCONTROL-SUSPEND
    std::uint64_t readAbortGen_ = 0;

    // Telnet option state: what we do (local) and what the server does (remote).
    bool comPortActive_ = false;
    bool localBinary_ = false, remoteBinary_ = false, localSga_ = false, remoteSga_ = false;
    bool settingsWanted_ = false;  // a control block to send once the option is on
    bool dtrOn_ = true, rtsOn_ = true;
    std::uint8_t modemState_ = 0;
    Bytes control_;  // control messages not yet sent

    bool waitPending_ = false;
    DWORD* waitOut_ = nullptr;
    OVERLAPPED* waitRecord_ = nullptr;
    HANDLE waitEvent_ = nullptr;

    std::mutex writeMutex_;  // one write at a time
    std::mutex sendMutex_;        // one Telnet unit at a time on the socket
    std::atomic<std::uint64_t> writeAbortGen_ {0};
    std::atomic<bool> closing_ {false};
    std::atomic<std::chrono::steady_clock::rep> lastSent_ {0};  // when the socket last took bytes
};

}  // namespace flashmon::device::net
