// One network serial port: opening it, the reader thread, the Telnet stream as the port's
// back end, the control messages and their sending, and writes. Connecting is in
// NetConnect.cpp, the COM-PORT option's state in ComPortOption.cpp, the comm semantics in
// device/EmulatedPort.cpp.
#include "NetDevice.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "NetConnect.h"
#include "NetUrl.h"

namespace flashmon::device::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTxPollMs = 20;       // the send queue, while EV_TXEMPTY is awaited
constexpr int kSendSliceMs = 50;    // a blocked send looks for aborts and close this often
// How long after connecting a call that needs the server's word waits for it: an output line
// or a break needs the COM-PORT option taken, flow control on the modem lines needs their
// state told. ser2net answers both at once; a server that says nothing by then cannot do it.
constexpr auto kServerAnswer = std::chrono::milliseconds(1000);
// A server that stops reading must not hold a call: a control message (line settings, DTR/RTS,
// break, purge) waits this long for room, then stays queued and goes once the server reads
// again, as a request the server leaves unanswered does.
constexpr auto kControlWait = std::chrono::milliseconds(300);
// Control messages queued while the server reads nothing: past this, new settings, line
// changes and breaks are refused (ERROR_TIMEOUT), and purges and negotiation replies dropped.
constexpr std::size_t kControlBacklog = 4096;
constexpr std::size_t kChunk = 1024;
// The write time-outs are a serial line's, a byte's time at the line rate; a connection takes
// bytes in bursts as the server's window opens. A write past its time-out goes on waiting only
// while the connection has taken bytes within this long; on one that has stalled longer (a
// server that has stopped reading) it ends at its own time-out.
constexpr auto kStall = std::chrono::milliseconds(3000);

Clock::time_point After(std::uint64_t ms) {
    ms = std::min<std::uint64_t>(ms, std::uint64_t{1} << 40);
    return Clock::now() + std::chrono::milliseconds(ms);
}

// What a serial driver starts with; the server's line runs whatever it was set to.
DCB InitialState() {
    DCB dcb = EmulatedPort::DefaultState();
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// The event of an overlapped record: a handle of the services that made it.
class ServiceEvent final : public RecordEvent {
public:
    ServiceEvent(DeviceServices& services, HANDLE handle) : services_(services), handle_(handle) {}
    void Set() override { services_.SetEvent(handle_); }
    void Reset() override { services_.ResetEvent(handle_); }

private:
    DeviceServices& services_;
    const HANDLE handle_;
};

}  // namespace

std::shared_ptr<NetDevice> NetDevice::Open(const std::string& url, DeviceServices& events) {
    ClearOpenFailure();
    const std::optional<NetUrl> where = ParseNetUrl(url);
    if (!where) {
        RecordOpenReason(BadNetUrlMessage(url));
        Fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::string failure;
    const sock::Handle fd = ConnectPort(url, *where, failure);
    if (fd == sock::kNone) {
        RecordOpenReason(std::move(failure));
        Fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::shared_ptr<NetDevice> device(new NetDevice(fd, url, where->rfc2217, events));
    if (!device->Start()) {
        RecordOpenReason(url + ": " + sock::Describe(sock::LastError()) + ".");
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return device;
}

NetDevice::NetDevice(sock::Handle fd, std::string url, bool rfc2217, DeviceServices& events)
    : fd_(fd),
      url_(std::move(url)),
      rfc2217_(rfc2217),
      events_(events),
      answerBy_(Clock::now() + kServerAnswer),
      port_(*this, InitialState()) {}

bool NetDevice::Start() {
    if (!waker_.Open()) return false;
    if (rfc2217_) {
        {
            std::lock_guard lock(port_.Mutex());
            QueueControlLocked(comPort_.Hello());
        }
        SendControl();
    }
    reader_ = std::thread([this] { ReaderLoop(); });
    return true;
}

NetDevice::~NetDevice() {
    Close();
    sock::Close(fd_);
}

void NetDevice::Close() {
    if (!port_.Close()) return;
    WakeReader();
    if (reader_.joinable()) reader_.join();
    sock::ShutdownBoth(fd_);
}

void NetDevice::WakeReader() {
    waker_.Wake();
}

void NetDevice::ReaderLoop() {
    std::unique_lock lock(port_.Mutex());
    while (!port_.ClosedLocked()) {
        const bool wantRead = port_.WantsInputLocked();
        const bool periodic = port_.TxWatchLocked() || !control_.empty();
        lock.unlock();
        sock::Watch watches[2] = {{waker_.Socket(), true, false}, {wantRead ? fd_ : sock::kNone, true, false}};
        const int ready = sock::Wait(watches, 2, periodic ? kTxPollMs : -1);
        if (ready < 0 && sock::LastError() != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTxPollMs));  // never spin on a failing wait
        }
        if (watches[0].readable) waker_.Drain();
        lock.lock();
        if (port_.ClosedLocked()) break;
        std::uint8_t buffer[4096];
        // Never more than the queue has room for: its size is a bound reads rely on.
        const std::size_t room = std::min(sizeof buffer, port_.RoomLocked());
        if (wantRead && watches[1].readable && room > 0) {
            long r;
            do {
                r = sock::Receive(fd_, buffer, room);
            } while (r < 0 && sock::LastError() == EINTR);
            if (r > 0 && rfc2217_) {
                decoder_.Feed(buffer, static_cast<std::size_t>(r), *this);
            } else if (r > 0) {
                Data(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (sock::LastError() != EAGAIN && sock::LastError() != EWOULDBLOCK)) {
                port_.VanishLocked();  // the server closed the connection, or it broke
            }
        }
        port_.CheckTxEmptyLocked();
        if (!control_.empty()) {
            lock.unlock();
            FlushControlNow();
            lock.lock();
        }
    }
}

// The Telnet stream

void NetDevice::Data(const std::uint8_t* bytes, std::size_t count) {
    port_.ReportLocked(port_.QueueLocked(bytes, count));
}

void NetDevice::Negotiation(std::uint8_t verb, std::uint8_t option) {
    Bytes reply;
    if (comPort_.Negotiate(verb, option, reply)) QueueSettingsLocked(port_.StateLocked());
    if (!reply.empty()) QueueControlLocked(reply);
    if (option == telnet::kComPort) port_.Changed().notify_all();  // a call may await the answer
}

void NetDevice::Subnegotiation(std::uint8_t option, const Bytes& payload) {
    const bool modemKnown = comPort_.ModemKnown();
    const ComPortOption::Notice notice = comPort_.Notify(option, payload);
    port_.AddErrorsLocked(notice.errors);
    if (notice.resumed || comPort_.ModemKnown() != modemKnown) port_.Changed().notify_all();
    if (notice.events) port_.RaiseLocked(notice.events);
}

bool NetDevice::AwaitServerLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& told) {
    while (!told() && !port_.ClosedLocked() && !port_.Vanished()) {
        if (port_.Changed().wait_until(lock, answerBy_) == std::cv_status::timeout) break;
    }
    return told();
}

// The port's back end

std::shared_ptr<RecordEvent> NetDevice::EventOf(const OVERLAPPED* overlapped) {
    if (!overlapped || !overlapped->hEvent) return nullptr;
    return std::make_shared<ServiceEvent>(events_, overlapped->hEvent);
}

bool NetDevice::OutputDrainedLocked() {
    int pending = 0;
    if (!sock::Unsent(fd_, pending)) pending = 0;
    return pending == 0 || port_.Vanished();
}

void NetDevice::VanishedLocked() {
    ConnectionLost(url_);  // whoever opens it again retries a lost connection
    control_.clear();
}

DWORD NetDevice::ApplyStateLocked(const DCB& dcb) {
    if (port_.Vanished()) return kErrorPortVanished;
    if (rfc2217_ && comPort_.Active() && ControlBackedUpLocked()) return ERROR_TIMEOUT;
    comPort_.TakeLines(dcb);
    QueueSettingsLocked(dcb);
    return 0;
}

void NetDevice::AfterControl() {
    SendControl();
    WakeReader();  // sends them if a write holds the socket now
}

void NetDevice::StatusLocked(COMSTAT& stat) {
    int unsent = 0;
    if (port_.Vanished() || !sock::Unsent(fd_, unsent)) unsent = 0;
    stat.cbOutQue = static_cast<DWORD>(std::max(unsent, 0));
    if (comPort_.Suspended()) stat.fXoffHold = 1;
    stat.fCtsHold = comPort_.CtsHolds(port_.StateLocked()) ? 1 : 0;
}

bool NetDevice::PurgeLocked(DWORD flags) {
    std::uint8_t which = 0;
    if (flags & PURGE_RXCLEAR) {
        which |= comport::kPurgeReceive;
        WakeReader();
    }
    if (flags & PURGE_TXCLEAR) which |= comport::kPurgeTransmit;
    if (!which || !rfc2217_ || !comPort_.Active() || port_.Vanished()) return false;
    // Our own queues are purged whatever comes of the server's.
    Bytes m;
    AppendComPort(m, comport::kPurgeData, {which});
    return QueueControlLocked(m);
}

// Settings and lines

BOOL NetDevice::SetState(const DCB* dcb) {
    if (dcb && (dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY ||
                dcb->StopBits > TWOSTOPBITS || (dcb->ByteSize == 5 && dcb->StopBits == TWOSTOPBITS) ||
                (dcb->ByteSize != 5 && dcb->StopBits == ONE5STOPBITS) ||
                ((dcb->fOutX || dcb->fInX) && dcb->XonChar == dcb->XoffChar))) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dcb && (dcb->fOutxCtsFlow || dcb->fOutxDsrFlow)) {
        // Flow control on CTS or DSR needs their state: raw TCP carries none, and an RFC 2217
        // server tells it or not. Output held on a line nobody reports would never go on.
        std::unique_lock lock(port_.Mutex());
        if (port_.ClosedLocked()) return Fail(ERROR_INVALID_HANDLE);
        if (!rfc2217_) return Fail(ERROR_NOT_SUPPORTED);
        if (!AwaitServerLocked(lock, [&] { return comPort_.ModemKnown() || (comPort_.Answered() && !comPort_.Active()); }) ||
            !comPort_.ModemKnown()) {
            return Fail(port_.Vanished() ? kErrorPortVanished : ERROR_NOT_SUPPORTED);
        }
    }
    return port_.SetState(dcb);
}

void NetDevice::QueueSettingsLocked(const DCB& dcb) {
    Bytes m;
    if (rfc2217_ && comPort_.Settings(dcb, m)) QueueControlLocked(m);
}

BOOL NetDevice::ModemStatus(DWORD* modemStat) {
    if (!modemStat) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(port_.Mutex());
    if (port_.ClosedLocked()) return Fail(ERROR_INVALID_HANDLE);
    *modemStat = comPort_.ModemStatus();
    return TRUE;
}

BOOL NetDevice::Escape(DWORD function) {
    {
        std::unique_lock lock(port_.Mutex());
        if (port_.ClosedLocked()) return Fail(ERROR_INVALID_HANDLE);
        if (function == SETXOFF || function == SETXON) {
            port_.StopOutputLocked(function == SETXOFF);
            port_.Changed().notify_all();
            return TRUE;
        }
        const std::optional<std::uint8_t> control = ComPortOption::ControlOf(function);
        if (!control) return Fail(ERROR_INVALID_PARAMETER);
        if (port_.Vanished()) return Fail(kErrorPortVanished);
        // Raw TCP has no lines to drive, nor a server that took the COM-PORT option: a caller
        // told "done" would believe a board was reset or a break sent. A server just connected
        // has a moment to answer the offer.
        if (!rfc2217_) return Fail(ERROR_NOT_SUPPORTED);
        if (!AwaitServerLocked(lock, [&] { return comPort_.Answered(); }) || !comPort_.Active()) {
            return Fail(port_.Vanished() ? kErrorPortVanished : ERROR_NOT_SUPPORTED);
        }
        // The server has read nothing for a long queue of requests: say so rather than pile up more.
        if (ControlBackedUpLocked()) return Fail(ERROR_TIMEOUT);
        comPort_.NoteControl(*control);
        Bytes m;
        AppendComPort(m, comport::kSetControl, {*control});
        QueueControlLocked(m);
    }
    AfterControl();
    return TRUE;
}

// Writes

BOOL NetDevice::Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
    const std::shared_ptr<RecordEvent> event = EventOf(overlapped);
    if (event) event->Reset();
    if (!buffer && toWrite > 0) return port_.Finish(overlapped, event.get(), ERROR_INVALID_PARAMETER, 0, written);
    std::lock_guard writeLock(writeMutex_);
    std::unique_lock lock(port_.Mutex());
    if (port_.ClosedLocked()) return Fail(ERROR_INVALID_HANDLE);
    if (port_.Vanished()) return port_.Finish(overlapped, event.get(), kErrorPortVanished, 0, written);
    const COMMTIMEOUTS t = port_.TimeoutsLocked();
    std::optional<Clock::time_point> deadline;
    if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
        deadline = After(std::uint64_t{t.WriteTotalTimeoutMultiplier} * toWrite + t.WriteTotalTimeoutConstant);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::uint64_t abortGen = port_.WriteAbortGen();
    const auto held = [&] { return comPort_.Suspended() || port_.OutputStoppedLocked(); };
    const auto aborted = [&] { return port_.ClosedLocked() || port_.WriteAbortGen() != abortGen; };
    DWORD done = 0;
    DWORD status = ERROR_SUCCESS;
    Bytes unit;
    while (done < toWrite) {
        // Held by the server or by SETXOFF: wait, within the time-out, for the word to go on.
        while (held() && !port_.Vanished() && !aborted()) {
            if (TimedOut(deadline)) break;
            if (deadline) {
                port_.Changed().wait_for(lock, std::chrono::milliseconds(kSendSliceMs));
            } else {
                port_.Changed().wait(lock);
            }
        }
        if (aborted()) {
            status = ERROR_OPERATION_ABORTED;
            break;
        }
        if (port_.Vanished()) {
            status = kErrorPortVanished;
            break;
        }
        if (held()) break;  // timed out: success with the bytes that went
        lock.unlock();
        const std::size_t n = std::min<std::size_t>(kChunk, toWrite - done);
        unit.clear();
        if (rfc2217_) {
            AppendEscaped(unit, bytes + done, n);
        } else {
            unit.assign(bytes + done, bytes + done + n);
        }
        const auto giveUp = [&] { return port_.WriteAbortGen() != abortGen || TimedOut(deadline); };
        bool broken = false;
        std::size_t sent = 0;
        {
            std::lock_guard send(sendMutex_);
            // Queued control goes first, within this write's time: a server that reads nothing
            // takes neither, and the write times out.
            if (FlushControlHeld(giveUp)) sent = SendUnit(unit.data(), unit.size(), rfc2217_, giveUp, broken);
        }
        // The data bytes in what went: each doubled IAC counts once.
        const auto doubled = rfc2217_ ? std::count(unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(sent),
                                                   telnet::kIac) / 2
                                      : 0;
        done += static_cast<DWORD>(sent - static_cast<std::size_t>(doubled));
        lock.lock();
        if (broken || (sent < unit.size() && port_.Vanished())) {
            status = kErrorPortVanished;
            break;
        }
        if (sent < unit.size()) {
            if (aborted()) status = ERROR_OPERATION_ABORTED;
            break;  // else timed out: success with the bytes that went
        }
    }
    if (done > 0) port_.WatchTxEmptyLocked();
    lock.unlock();
    return port_.Finish(overlapped, event.get(), status, done, written);
}

bool NetDevice::TimedOut(const std::optional<Clock::time_point>& deadline) const {
    if (!deadline) return false;
    const Clock::time_point now = Clock::now();
    const Clock::time_point lastSent {Clock::duration(lastSent_.load())};
    return now >= *deadline && now - lastSent >= kStall;
}

// Control messages

bool NetDevice::QueueControlLocked(const Bytes& message) {
    if (port_.Vanished() || ControlBackedUpLocked()) return false;
    control_.insert(control_.end(), message.begin(), message.end());
    return true;
}

bool NetDevice::ControlBackedUpLocked() const { return control_.size() >= kControlBacklog; }

void NetDevice::SendControl() {
    const Clock::time_point until = Clock::now() + kControlWait;
    // A write that holds the socket sends them before its next bytes, or times out.
    // Polled, not a timed lock: the sanitizers' thread checker cannot follow a timed lock,
    // and the wait is short and rare (only while a write holds the socket).
    std::unique_lock send(sendMutex_, std::try_to_lock);
    while (!send.owns_lock()) {
        if (Clock::now() >= until) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        send.try_lock();
    }
    FlushControlHeld([&] { return Clock::now() >= until; });
}

void NetDevice::FlushControlNow() {
    std::unique_lock send(sendMutex_, std::try_to_lock);
    if (!send.owns_lock()) return;  // whoever sends now sends these too
    FlushControlHeld([] { return true; });
}

bool NetDevice::FlushControlHeld(const std::function<bool()>& giveUp) {
    Bytes pending;
    {
        std::lock_guard lock(port_.Mutex());
        pending.swap(control_);
    }
    if (pending.empty()) return true;
    bool broken = false;
    const std::size_t sent = SendUnit(pending.data(), pending.size(), false, giveUp, broken);
    if (sent == pending.size()) return true;
    if (!broken && !port_.Closing()) {
        // The rest goes first next time: a command cut short must be ended before anything else.
        std::lock_guard lock(port_.Mutex());
        control_.insert(control_.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent), pending.end());
    }
    return false;
}

std::size_t NetDevice::SendUnit(const std::uint8_t* bytes, std::size_t count, bool escaped,
                                const std::function<bool()>& giveUp, bool& broken) {
    // A unit is cut short only where the peer can read on from: never between a doubled IAC
    // (nor anywhere in a command, which never gives up but at close).
    std::size_t done = 0;
    std::size_t iacRun = 0;  // 0xFF bytes ending at done
    broken = false;
    while (done < count) {
        const long r = sock::Send(fd_, bytes + done, count - done);
        if (r > 0) {
            lastSent_ = Clock::now().time_since_epoch().count();
            for (std::size_t i = done; i < done + static_cast<std::size_t>(r); ++i) {
                iacRun = bytes[i] == telnet::kIac ? iacRun + 1 : 0;
            }
            done += static_cast<std::size_t>(r);
            continue;
        }
        const int err = r < 0 ? sock::LastError() : 0;
        if (r < 0 && err == EINTR) continue;
        if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            if (port_.Closing()) break;
            if ((!escaped || iacRun % 2 == 0) && giveUp()) break;
            sock::Watch room {fd_, false, true};
            sock::Wait(&room, 1, kSendSliceMs);
            continue;
        }
        broken = true;
        std::lock_guard lock(port_.Mutex());
        port_.VanishLocked();
        break;
    }
    return done;
}

}  // namespace flashmon::device::net
