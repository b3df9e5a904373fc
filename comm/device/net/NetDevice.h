// One open network serial port: a TCP connection to a serial-to-network server, a reader
// thread that fills the input queue, the control messages to the server and the sending of
// writes. The Windows comm semantics on top (input queue, events and the pending wait, reads
// bounded by the time-outs, status, stored settings) are the EmulatedPort it owns
// (device/EmulatedPort.h), the same as the termios emulation's: reads and writes finish in the
// calling thread bounded by the time-outs; only event waits stay pending. EV_TXEMPTY follows
// the socket's send queue.
//
// In RFC 2217 mode the stream is Telnet: data bytes 0xFF are doubled both ways; the control
// block, DTR/RTS, break and purges go to the server as COM-PORT-OPTION commands, and the
// server's modem-state and line-state notifications become modem status and events (the
// option's state: ComPortOption.h). No call waits for the server's answer to a request: ser2net
// leaves some unanswered (DTR/RTS on a line without modem lines), and a port must work all the
// same. A control block set before the server has accepted the option is sent once it does.
// What cannot work is refused with ERROR_NOT_SUPPORTED rather than done in name only: the output
// lines and a break on raw TCP or without the option, flow control on CTS or DSR on raw TCP or
// when the server has not told the modem lines. Only these wait for the server's word, and only
// in the first moment after connecting (kServerAnswer).
// Nor does any call wait without bound for a server that has stopped reading: a request waits
// a few hundred ms for room and else stays queued; a write ends with its time-out; a close
// never waits for what is still unsent.
//
// A connection that ends (the server gone, the network down) is a device that vanished: a
// pending wait ends, and reads (once the queue is empty), writes and new waits fail with the
// same code as a vanished serial device (ERROR_GEN_FAILURE). Connecting and its retries are in
// NetConnect.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ComPortOption.h"
#include "Socket.h"
#include "Telnet.h"
#include "device/DeviceServices.h"
#include "device/EmulatedPort.h"

namespace flashmon::device::net {

class NetDevice final : private TelnetSink, private EmulatedPort::BackEnd {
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

    // The operations of the device services that are the port's (settings, events, reads,
    // status, purges); each refusal sets the thread's last error.
    EmulatedPort& Port() { return port_; }
    // The device's own; the same. SetState checks the control block first.
    BOOL SetState(const DCB* dcb);
    BOOL Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
    BOOL ModemStatus(DWORD* modemStat);
    BOOL Escape(DWORD function);

private:
    NetDevice(sock::Handle fd, std::string url, bool rfc2217, DeviceServices& events);
    bool Start();
    void ReaderLoop();
    void WakeReader();

    // TelnetSink: called by the reader with the port's mutex held.
    void Data(const std::uint8_t* bytes, std::size_t count) override;
    void Negotiation(std::uint8_t verb, std::uint8_t option) override;
    void Subnegotiation(std::uint8_t option, const Bytes& payload) override;

    // EmulatedPort::BackEnd (the ...Locked ones with the port's mutex held).
    std::shared_ptr<RecordEvent> EventOf(const OVERLAPPED* overlapped) override;
    void Wake() override { WakeReader(); }
    bool OutputDrainedLocked() override;
    void VanishedLocked() override;
    DWORD ApplyStateLocked(const DCB& dcb) override;
    void StatusLocked(COMSTAT& stat) override;
    bool PurgeLocked(DWORD flags) override;
    void AfterControl() override;

    // The port's mutex held (in lock): waits until told says the server has given the word a
    // call needs, or the time for its answer after connecting (kServerAnswer) is up, or the
    // port closes or vanishes. What told says then.
    bool AwaitServerLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& told);
    // The port's mutex held: the control block's messages, once the option is on.
    void QueueSettingsLocked(const DCB& dcb);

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
    // The port's mutex held: false (the message dropped) when the connection is gone or the
    // queue is backed up past kControlBacklog.
    bool QueueControlLocked(const Bytes& message);
    bool ControlBackedUpLocked() const;
    // A write's time is up: past its deadline, and the connection has taken nothing for kStall.
    bool TimedOut(const std::optional<std::chrono::steady_clock::time_point>& deadline) const;

    const sock::Handle fd_;
    const std::string url_;
    const bool rfc2217_;
    DeviceServices& events_;
    const std::chrono::steady_clock::time_point answerBy_;  // connected, plus kServerAnswer
    sock::Waker waker_;
    std::thread reader_;
    TelnetDecoder decoder_;

    // Its mutex also guards the option state and the control queue below.
    EmulatedPort port_;
    ComPortOption comPort_;
    Bytes control_;  // control messages not yet sent

    std::mutex writeMutex_;  // one write at a time
    std::mutex sendMutex_;   // one Telnet unit at a time on the socket
    std::atomic<std::chrono::steady_clock::rep> lastSent_ {0};  // when the socket last took bytes
};

}  // namespace flashmon::device::net
