#include "NetDevice.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace flashmon::device::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kMaxDword = 0xFFFFFFFFu;
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr int kConnectTimeoutMs = 3000;
constexpr int kTxPollMs = 20;       // the send queue, while EV_TXEMPTY is awaited
constexpr int kSendSliceMs = 50;    // a blocked send looks for aborts and close this often
// A server that stops reading must not hold a call: a control message (line settings, DTR/RTS,
// break, purge) waits this long for room, then stays queued and goes once the server reads
// again, as a request the server leaves unanswered does.
constexpr auto kControlWait = std::chrono::milliseconds(300);
// Control messages queued while the server reads nothing: past this, new settings, line
// changes and breaks are refused (ERROR_TIMEOUT), and purges and negotiation replies dropped.
constexpr std::size_t kControlBacklog = 4096;
constexpr std::size_t kChunk = 1024;
constexpr int kSendBuffer = 16384;
constexpr int kSegment = 1400;  // as on an Ethernet path, also on loopback
// The write time-outs are a serial line's, a byte's time at the line rate; a connection takes
// bytes in bursts as the server's window opens. A write past its time-out goes on waiting only
// while the connection has taken bytes within this long; on one that has stalled longer (a
// server that has stopped reading) it ends at its own time-out.
constexpr auto kStall = std::chrono::milliseconds(3000);

thread_local DWORD lastError = ERROR_SUCCESS;
thread_local std::string lastOpenFailure;

BOOL Fail(DWORD code) {
    lastError = code;
    return FALSE;
}

Clock::time_point After(std::uint64_t ms) {
    ms = std::min<std::uint64_t>(ms, std::uint64_t{1} << 40);
    return Clock::now() + std::chrono::milliseconds(ms);
}

std::string ConnectFailure(const std::string& url, const NetUrl& where, int err) {
    const std::string at = where.host + " port " + where.port;
    switch (err) {
    case ECONNREFUSED:
        return url + ": the connection was refused: nothing listens on " + at +
               ". Check that ser2net (or another port server) runs there with this port in its configuration.";
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
        return url + ": no route to " + where.host + ": check the network and the address.";
    case ETIMEDOUT:
        return url + ": " + at + " did not answer within " + std::to_string(kConnectTimeoutMs / 1000) +
               " seconds: check the address, the network, and that no firewall drops the connection.";
    default:
        return url + ": could not connect to " + at + ": " + sock::Describe(err) + ".";
    }
}

// A connected, non-blocking TCP socket, or none with the reason in failure.
sock::Handle Connect(const std::string& url, const NetUrl& where, std::string& failure) {
    if (!sock::Startup()) {
        failure = url + ": the system's network functions could not be started.";
        return sock::kNone;
    }
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found);
    if (rc != 0) {
        failure = url + ": the name '" + where.host + "' could not be resolved (" + ::gai_strerror(rc) +
                          "): check the host name.";
        return sock::kNone;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    int err = ETIMEDOUT;
    sock::Handle fd = sock::kNone;
    for (addrinfo* a = found; a && fd == sock::kNone; a = a->ai_next) {
        fd = sock::OpenStream(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd == sock::kNone) {
            err = sock::LastError();
            continue;
        }
        // A serial driver holds a few KiB for the line, not the megabytes TCP would take in: a
        // small send buffer keeps writes (and their time-outs) in step with the far end.
        sock::SetOption(fd, SOL_SOCKET, SO_SNDBUF, kSendBuffer);
        // Small segments make the server's window reopen a little at a time, not in bursts
        // of a loopback segment (64 KiB: seconds of a slow line).
#if defined(TCP_MAXSEG)
        sock::SetOption(fd, IPPROTO_TCP, TCP_MAXSEG, kSegment);
#endif
        if (::connect(fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) break;
        err = sock::LastError();
        if (err == EINPROGRESS || err == EWOULDBLOCK) {  // Winsock says the latter
            sock::Watch w {fd, false, true};
            int ready = 0;
            do {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                ready = left > 0 ? sock::Wait(&w, 1, static_cast<int>(left)) : 0;
            } while (ready < 0 && sock::LastError() == EINTR);
            if (ready > 0) {
                err = sock::ConnectResult(fd);
                if (err == 0) break;
            } else {
                err = ETIMEDOUT;
            }
        }
        sock::Close(fd);
        fd = sock::kNone;
    }
    ::freeaddrinfo(found);
    if (fd == sock::kNone) {
        failure = ConnectFailure(url, where, err);
        return sock::kNone;
    }
    const int on = 1;
    sock::SetOption(fd, IPPROTO_TCP, TCP_NODELAY, on);  // a typed key goes at once
    sock::SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, on);
    return fd;
}

// Opening a port again after it failed or its connection was lost (the window retries every
// half second on its own thread) must not wait out a host that does not answer. Such an open
// hands the connect to a thread of its own, looks for its result for a moment, and else fails
// at once; a later open takes the result. The first open of a port waits for its answer, so
// it can say why it failed.
constexpr auto kRetryLook = std::chrono::milliseconds(50);

struct Attempt {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    sock::Handle fd = sock::kNone;
    std::string failure;
};

struct Retries {
    std::mutex mutex;
    std::set<std::string> failing;                                  // opened again by a retry
    std::map<std::string, std::shared_ptr<Attempt>> attempts;       // under way or not yet taken
};

Retries& TheRetries() {
    static Retries* const retries = new Retries;  // never destroyed: an attempt may outlive main
    return *retries;
}

bool Retrying(const std::string& url) {
    Retries& r = TheRetries();
    std::lock_guard lock(r.mutex);
    return r.failing.count(url) != 0;
}

void SetRetrying(const std::string& url, bool retrying) {
    Retries& r = TheRetries();
    std::lock_guard lock(r.mutex);
    if (retrying) {
        r.failing.insert(url);
    } else {
        r.failing.erase(url);
    }
}

sock::Handle ConnectAgain(const std::string& url, const NetUrl& where) {
    Retries& r = TheRetries();
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard lock(r.mutex);
        std::shared_ptr<Attempt>& slot = r.attempts[url];
        if (!slot) {
            slot = std::make_shared<Attempt>();
            std::thread([attempt = slot, url, where] {
                std::string failure;
                const sock::Handle fd = Connect(url, where, failure);
                std::lock_guard done(attempt->mutex);
                attempt->fd = fd;
                attempt->failure = std::move(failure);
                attempt->finished = true;
                attempt->done.notify_all();
            }).detach();
        }
        attempt = slot;
    }
    {
        std::unique_lock lock(attempt->mutex);
        if (!attempt->done.wait_for(lock, kRetryLook, [&] { return attempt->finished; })) {
            lastOpenFailure = url + ": " + where.host + " port " + where.port + " has not answered yet; still trying.";
            return sock::kNone;
        }
    }
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.attempts.find(url); it != r.attempts.end() && it->second == attempt) r.attempts.erase(it);
    }
    if (attempt->fd == sock::kNone) lastOpenFailure = attempt->failure;
    return attempt->fd;
}

std::uint8_t ParityCode(BYTE parity) {
    switch (parity) {
    case ODDPARITY: return 2;
    case EVENPARITY: return 3;
    case MARKPARITY: return 4;
    case SPACEPARITY: return 5;
    default: return 1;
    }
}

std::uint8_t StopCode(BYTE stopBits) {
    switch (stopBits) {
    case TWOSTOPBITS: return 2;
    case ONE5STOPBITS: return 3;
    default: return 1;
    }
}

}  // namespace

DWORD LastErrorCode() { return lastError; }
const std::string& LastOpenFailure() { return lastOpenFailure; }

std::shared_ptr<NetDevice> NetDevice::Open(const std::string& url, DeviceServices& events) {
    lastOpenFailure.clear();
    const std::optional<NetUrl> where = ParseNetUrl(url);
    if (!where) {
        lastOpenFailure = BadNetUrlMessage(url);
        Fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const sock::Handle fd = Retrying(url) ? ConnectAgain(url, *where) : Connect(url, *where, lastOpenFailure);
    SetRetrying(url, fd == sock::kNone);
    if (fd == sock::kNone) {
        Fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::shared_ptr<NetDevice> device(new NetDevice(fd, url, where->rfc2217, events));
    if (!device->Start()) {
        lastOpenFailure = url + ": " + sock::Describe(sock::LastError()) + ".";
        Fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return device;
}

NetDevice::NetDevice(sock::Handle fd, std::string url, bool rfc2217, DeviceServices& events)
    : fd_(fd), url_(std::move(url)), rfc2217_(rfc2217), events_(events) {
    // What a serial driver starts with; the server's line runs whatever it was set to.
    dcb_.DCBlength = sizeof(DCB);
    dcb_.BaudRate = 9600;
    dcb_.ByteSize = 8;
    dcb_.fBinary = 1;
    dcb_.fDtrControl = DTR_CONTROL_ENABLE;
    dcb_.fRtsControl = RTS_CONTROL_ENABLE;
    dcb_.XonLim = 2048;
    dcb_.XoffLim = 512;
    dcb_.XonChar = 0x11;
    dcb_.XoffChar = 0x13;
}

bool NetDevice::Start() {
    if (!waker_.Open()) return false;
    if (rfc2217_) {
        Bytes hello;
        AppendNegotiation(hello, telnet::kWill, telnet::kBinary);
        AppendNegotiation(hello, telnet::kDo, telnet::kBinary);
        AppendNegotiation(hello, telnet::kWill, telnet::kSuppressGoAhead);
        AppendNegotiation(hello, telnet::kDo, telnet::kSuppressGoAhead);
        AppendNegotiation(hello, telnet::kWill, telnet::kComPort);
        localBinary_ = remoteBinary_ = localSga_ = remoteSga_ = true;  // asked for: answers need no reply
        QueueControl(hello);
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
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        closing_ = true;
        ++readAbortGen_;
        ++writeAbortGen_;
        CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
        changed_.notify_all();
    }
    WakeReader();
    if (reader_.joinable()) reader_.join();
    sock::ShutdownBoth(fd_);
}

void NetDevice::WakeReader() {
    waker_.Wake();
}

void NetDevice::ReaderLoop() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        const bool wantRead = !vanished_ && in_.size() < inLimit_;
        const bool periodic = txWatch_ || !control_.empty();
        lock.unlock();
        sock::Watch watches[2] = {{waker_.Socket(), true, false}, {wantRead ? fd_ : sock::kNone, true, false}};
        const int ready = sock::Wait(watches, 2, periodic ? kTxPollMs : -1);
        if (ready < 0 && sock::LastError() != EINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTxPollMs));  // never spin on a failing wait
        }
        if (watches[0].readable) waker_.Drain();
        lock.lock();
        if (closed_) break;
        if (wantRead && watches[1].readable) {
            std::uint8_t buffer[4096];
            long r;
            do {
                r = sock::Receive(fd_, buffer, sizeof buffer);
            } while (r < 0 && sock::LastError() == EINTR);
            if (r > 0 && rfc2217_) {
                decoder_.Feed(buffer, static_cast<std::size_t>(r), *this);
            } else if (r > 0) {
                Data(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || (sock::LastError() != EAGAIN && sock::LastError() != EWOULDBLOCK)) {
                VanishLocked();  // the server closed the connection, or it broke
            }
        }
        CheckTxEmptyLocked();
        if (!control_.empty()) {
            lock.unlock();
            FlushControlNow();
            lock.lock();
        }
    }
}

void NetDevice::Data(const std::uint8_t* bytes, std::size_t count) {
    DWORD events = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        if (c == static_cast<unsigned char>(dcb_.EvtChar)) events |= EV_RXFLAG;
        if (c == 0 && dcb_.fNull) continue;
        in_.push_back(c);
        events |= EV_RXCHAR;
    }
    if (events) {
        RaiseLocked(events);
        changed_.notify_all();
    }
}

void NetDevice::Negotiation(std::uint8_t verb, std::uint8_t option) {
    Bytes reply;
    const bool weOffer = option == telnet::kBinary || option == telnet::kSuppressGoAhead || option == telnet::kComPort;
    const bool theyMay = option == telnet::kBinary || option == telnet::kSuppressGoAhead;  // no echo on a serial line
    bool* local = option == telnet::kBinary ? &localBinary_ : option == telnet::kSuppressGoAhead ? &localSga_ : nullptr;
    bool* remote = option == telnet::kBinary ? &remoteBinary_ : option == telnet::kSuppressGoAhead ? &remoteSga_ : nullptr;
    switch (verb) {
    case telnet::kDo:
        if (!weOffer) {
            AppendNegotiation(reply, telnet::kWont, option);
        } else if (option == telnet::kComPort) {
            if (!comPortActive_) {
                comPortActive_ = true;
                if (settingsWanted_) QueueSettingsLocked();
            }
        } else if (!*local) {
            *local = true;
            AppendNegotiation(reply, telnet::kWill, option);
        }
        break;
    case telnet::kDont:
        if (option == telnet::kComPort) {
            comPortActive_ = false;  // a plain Telnet server: the line settings stay as they are
        } else if (local && *local) {
            *local = false;
            AppendNegotiation(reply, telnet::kWont, option);
        }
        break;
    case telnet::kWill:
        if (!theyMay) {
            AppendNegotiation(reply, telnet::kDont, option);
        } else if (!*remote) {
            *remote = true;
            AppendNegotiation(reply, telnet::kDo, option);
        }
        break;
    case telnet::kWont:
        if (remote && *remote) {
            *remote = false;
            AppendNegotiation(reply, telnet::kDont, option);
        }
        break;
    default:
        break;
    }
    if (!reply.empty()) QueueControlLocked(reply);
}

void NetDevice::Subnegotiation(std::uint8_t option, const Bytes& payload) {
    if (option != telnet::kComPort || payload.empty()) return;
    const std::uint8_t command = payload[0];
    const std::uint8_t value = payload.size() > 1 ? payload[1] : 0;
    DWORD events = 0;
    switch (command) {
    case comport::kServerOffset + comport::kNotifyModemState: {
        const std::uint8_t changed = static_cast<std::uint8_t>(value ^ modemState_);
        // The delta bits report changes between notifications too.
        if ((changed & comport::kModemCts) || (value & comport::kModemDeltaCts)) events |= EV_CTS;
        if ((changed & comport::kModemDsr) || (value & comport::kModemDeltaDsr)) events |= EV_DSR;
        if ((changed & comport::kModemCd) || (value & comport::kModemDeltaCd)) events |= EV_RLSD;
        if ((changed & comport::kModemRi) || (value & comport::kModemRiTrailingEdge)) events |= EV_RING;
        modemState_ = value;
        break;
    }
    case comport::kServerOffset + comport::kNotifyLineState: {
        DWORD found = 0;
        if (value & comport::kLineBreak) {
            found |= CE_BREAK;
            events |= EV_BREAK;
        }
        if (value & comport::kLineFraming) found |= CE_FRAME;
        if (value & comport::kLineParity) found |= CE_RXPARITY;
        if (value & comport::kLineOverrun) found |= CE_OVERRUN;
        if (found & ~CE_BREAK) events |= EV_ERR;
        errors_ |= found;
        break;
    }
    case comport::kServerOffset + comport::kFlowControlSuspend:
        suspended_ = true;
        break;
    case comport::kServerOffset + comport::kFlowControlResume:
        suspended_ = false;
        changed_.notify_all();
        break;
    default:
        break;  // the answers to our requests: the server's values, nothing to wait for
    }
    if (events) RaiseLocked(events);
}

void NetDevice::RaiseLocked(DWORD events) {
    history_ |= events & mask_;
    if (waitPending_ && (history_ & mask_)) {
        const DWORD due = history_ & mask_;
        history_ &= ~due;
        CompleteWaitLocked(due, ERROR_SUCCESS);
    }
}

void NetDevice::CompleteWaitLocked(DWORD mask, DWORD status) {
    if (!waitPending_) return;
    *waitOut_ = mask;
    waitRecord_->Internal = status;
    waitRecord_->InternalHigh = 0;
    const HANDLE event = waitEvent_;
    waitPending_ = false;
    waitOut_ = nullptr;
    waitRecord_ = nullptr;
    waitEvent_ = nullptr;
    if (event) events_.SetEvent(event);
    changed_.notify_all();
}

void NetDevice::VanishLocked() {
    if (vanished_) return;
    vanished_ = true;
    SetRetrying(url_, true);  // whoever opens it again retries a lost connection
    control_.clear();
    CompleteWaitLocked(0, kErrorConnectionLost);
    changed_.notify_all();
}

void NetDevice::QueueSettingsLocked() {
    settingsWanted_ = true;
    if (!rfc2217_ || !comPortActive_) return;  // sent when the server accepts the option
    const DWORD rate = dcb_.BaudRate;
    Bytes m;
    AppendComPort(m, comport::kSetBaudRate,
                  {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
                   static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)});
    AppendComPort(m, comport::kSetDataSize, {dcb_.ByteSize});
    AppendComPort(m, comport::kSetParity, {ParityCode(dcb_.Parity)});
    AppendComPort(m, comport::kSetStopSize, {StopCode(dcb_.StopBits)});
    std::uint8_t flow = comport::kNoFlowControl;
    if (dcb_.fOutxCtsFlow || dcb_.fRtsControl == RTS_CONTROL_HANDSHAKE) flow = comport::kHardwareFlowControl;
    else if (dcb_.fOutX || dcb_.fInX) flow = comport::kXonXoffFlowControl;
    AppendComPort(m, comport::kSetControl, {flow});
    // The output lines as the control block sets them, or as an escape function last left them.
    if (dcb_.fDtrControl != DTR_CONTROL_HANDSHAKE) {
        AppendComPort(m, comport::kSetControl, {dtrOn_ ? comport::kDtrOn : comport::kDtrOff});
    }
    if (flow != comport::kHardwareFlowControl && dcb_.fRtsControl != RTS_CONTROL_TOGGLE) {
        AppendComPort(m, comport::kSetControl, {rtsOn_ ? comport::kRtsOn : comport::kRtsOff});
    }
    QueueControlLocked(m);
}

void NetDevice::CheckTxEmptyLocked() {
    if (!txWatch_) return;
    int pending = 0;
    if (!sock::Unsent(fd_, pending)) pending = 0;
    if (pending == 0 || vanished_) {
        txWatch_ = false;
        RaiseLocked(EV_TXEMPTY);
    }
}

BOOL NetDevice::Finish(OVERLAPPED* overlapped, DWORD status, DWORD count, DWORD* transferred) {
    if (transferred) *transferred = count;
    if (overlapped) {
        overlapped->Internal = status;
        overlapped->InternalHigh = count;
        if (overlapped->hEvent) events_.SetEvent(overlapped->hEvent);
    }
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

void NetDevice::QueueControl(const Bytes& message) {
    std::lock_guard lock(mutex_);
    QueueControlLocked(message);
}

bool NetDevice::QueueControlLocked(const Bytes& message) {
    if (vanished_ || ControlBackedUpLocked()) return false;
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
        std::lock_guard lock(mutex_);
        pending.swap(control_);
    }
    if (pending.empty()) return true;
    bool broken = false;
    const std::size_t sent = SendUnit(pending.data(), pending.size(), false, giveUp, broken);
    if (sent == pending.size()) return true;
    if (!broken && !closing_) {
        // The rest goes first next time: a command cut short must be ended before anything else.
        std::lock_guard lock(mutex_);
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
            if (closing_) break;
            if ((!escaped || iacRun % 2 == 0) && giveUp()) break;
            sock::Watch room {fd_, false, true};
            sock::Wait(&room, 1, kSendSliceMs);
            continue;
        }
        broken = true;
        std::lock_guard lock(mutex_);
        VanishLocked();
        break;
    }
    return done;
}

BOOL NetDevice::Setup(DWORD inQueue, DWORD) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (inQueue > 0) inLimit_ = inQueue;
    WakeReader();
    return TRUE;
}

BOOL NetDevice::GetState(DCB* dcb) {
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    *dcb = dcb_;
    return TRUE;
}

BOOL NetDevice::SetState(const DCB* dcb) {
    if (!dcb) return Fail(ERROR_INVALID_PARAMETER);
    if (dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > SPACEPARITY ||
        dcb->StopBits > TWOSTOPBITS || (dcb->ByteSize == 5 && dcb->StopBits == TWOSTOPBITS) ||
        (dcb->ByteSize != 5 && dcb->StopBits == ONE5STOPBITS) ||
        ((dcb->fOutX || dcb->fInX) && dcb->XonChar == dcb->XoffChar)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Fail(ERROR_INVALID_HANDLE);
        if (vanished_) return Fail(kErrorConnectionLost);
        if (rfc2217_ && comPortActive_ && ControlBackedUpLocked()) return Fail(ERROR_TIMEOUT);
        dcb_ = *dcb;
        if (dcb->fDtrControl == DTR_CONTROL_ENABLE) dtrOn_ = true;
        if (dcb->fDtrControl == DTR_CONTROL_DISABLE) dtrOn_ = false;
        if (dcb->fRtsControl == RTS_CONTROL_ENABLE) rtsOn_ = true;
        if (dcb->fRtsControl == RTS_CONTROL_DISABLE) rtsOn_ = false;
        QueueSettingsLocked();
    }
    SendControl();
    WakeReader();  // sends them if a write holds the socket now
    return TRUE;
}

BOOL NetDevice::SetTimeouts(const COMMTIMEOUTS* timeouts) {
    if (!timeouts) return Fail(ERROR_INVALID_PARAMETER);
    if (timeouts->ReadIntervalTimeout == kMaxDword && timeouts->ReadTotalTimeoutMultiplier == kMaxDword &&
        timeouts->ReadTotalTimeoutConstant == kMaxDword) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    timeouts_ = *timeouts;
    return TRUE;
}

BOOL NetDevice::SetMask(DWORD mask) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    mask_ = mask;
    history_ = 0;
    CompleteWaitLocked(0, ERROR_SUCCESS);
    return TRUE;
}

BOOL NetDevice::WaitEvent(DWORD* eventMask, OVERLAPPED* overlapped) {
    if (!eventMask) return Fail(ERROR_INVALID_PARAMETER);
    const HANDLE event = overlapped ? overlapped->hEvent : nullptr;
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (waitPending_) return Fail(ERROR_INVALID_PARAMETER);
    if (event) events_.ResetEvent(event);
    if (const DWORD due = history_ & mask_) {
        history_ &= ~due;
        *eventMask = due;
        return Finish(overlapped, ERROR_SUCCESS, 0, nullptr);
    }
    if (vanished_) return Fail(kErrorConnectionLost);  // nothing will ever come
    OVERLAPPED local {};
    waitPending_ = true;
    waitOut_ = eventMask;
    waitRecord_ = overlapped ? overlapped : &local;
    waitEvent_ = event;
    waitRecord_->Internal = kStatusPending;
    if (overlapped) return Fail(ERROR_IO_PENDING);
    changed_.wait(lock, [&] { return !(waitPending_ && waitRecord_ == &local); });
    return local.Internal == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(local.Internal));
}

BOOL NetDevice::Read(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
    if (overlapped && overlapped->hEvent) events_.ResetEvent(overlapped->hEvent);
    if (!buffer && toRead > 0) return Finish(overlapped, ERROR_INVALID_PARAMETER, 0, read);
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);

    const COMMTIMEOUTS t = timeouts_;
    const bool returnAtOnce = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
                              t.ReadTotalTimeoutConstant == 0;
    const bool firstByteEnds = t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword;
    std::optional<Clock::time_point> deadline;
    if (firstByteEnds) {
        deadline = After(t.ReadTotalTimeoutConstant);
    } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
        deadline = After(std::uint64_t{t.ReadTotalTimeoutMultiplier} * toRead + t.ReadTotalTimeoutConstant);
    }
    const bool useInterval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != kMaxDword;
    const auto interval = std::chrono::milliseconds(t.ReadIntervalTimeout);

    auto* out = static_cast<unsigned char*>(buffer);
    const std::uint64_t abortGen = readAbortGen_;
    DWORD got = 0;
    DWORD status = ERROR_SUCCESS;
    bool freedFullQueue = false;
    Clock::time_point lastByte {};
    for (;;) {
        const std::size_t take = std::min<std::size_t>(in_.size(), toRead - got);
        if (take > 0) {
            freedFullQueue |= in_.size() >= inLimit_;
            std::copy_n(in_.begin(), take, out + got);
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
            got += static_cast<DWORD>(take);
            lastByte = Clock::now();
        }
        if (got == toRead) break;
        if (vanished_) {  // what came before the connection ended is still delivered
            if (got == 0) status = kErrorConnectionLost;
            break;
        }
        if (returnAtOnce || (firstByteEnds && got > 0)) break;
        if (closed_ || readAbortGen_ != abortGen) {
            status = ERROR_OPERATION_ABORTED;
            break;
        }
        std::optional<Clock::time_point> wakeAt = deadline;
        if (useInterval && got > 0) {
            const Clock::time_point gapEnds = lastByte + interval;
            if (!wakeAt || gapEnds < *wakeAt) wakeAt = gapEnds;
        }
        if (wakeAt && Clock::now() >= *wakeAt) break;
        if (wakeAt) {
            changed_.wait_until(lock, *wakeAt);
        } else {
            changed_.wait(lock);
        }
    }
    lock.unlock();
    if (freedFullQueue) WakeReader();
    return Finish(overlapped, status, got, read);
}

BOOL NetDevice::Write(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
    if (overlapped && overlapped->hEvent) events_.ResetEvent(overlapped->hEvent);
    if (!buffer && toWrite > 0) return Finish(overlapped, ERROR_INVALID_PARAMETER, 0, written);
    std::lock_guard writeLock(writeMutex_);
    std::unique_lock lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (vanished_) return Finish(overlapped, kErrorConnectionLost, 0, written);
    const COMMTIMEOUTS t = timeouts_;
    std::optional<Clock::time_point> deadline;
    if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
        deadline = After(std::uint64_t{t.WriteTotalTimeoutMultiplier} * toWrite + t.WriteTotalTimeoutConstant);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::uint64_t abortGen = writeAbortGen_;
    DWORD done = 0;
    DWORD status = ERROR_SUCCESS;
    Bytes unit;
    while (done < toWrite) {
        // Held by the server or by SETXOFF: wait, within the time-out, for the word to go on.
        while ((suspended_ || outputStopped_) && !vanished_ && !closed_ && writeAbortGen_ == abortGen) {
            if (TimedOut(deadline)) break;
            if (deadline) {
                changed_.wait_for(lock, std::chrono::milliseconds(kSendSliceMs));
            } else {
                changed_.wait(lock);
            }
        }
        if (closed_ || writeAbortGen_ != abortGen) {
            status = ERROR_OPERATION_ABORTED;
            break;
        }
        if (vanished_) {
            status = kErrorConnectionLost;
            break;
        }
        if (suspended_ || outputStopped_) break;  // timed out: success with the bytes that went
        lock.unlock();
        const std::size_t n = std::min<std::size_t>(kChunk, toWrite - done);
        unit.clear();
        if (rfc2217_) {
            AppendEscaped(unit, bytes + done, n);
        } else {
            unit.assign(bytes + done, bytes + done + n);
        }
        const auto giveUp = [&] { return writeAbortGen_ != abortGen || TimedOut(deadline); };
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
        if (broken || (sent < unit.size() && vanished_)) {
            status = kErrorConnectionLost;
            break;
        }
        if (sent < unit.size()) {
            if (closed_ || writeAbortGen_ != abortGen) status = ERROR_OPERATION_ABORTED;
            break;  // else timed out: success with the bytes that went
        }
    }
    if (done > 0 && (mask_ & EV_TXEMPTY)) {
        txWatch_ = true;
        CheckTxEmptyLocked();
        if (txWatch_) WakeReader();
    }
    lock.unlock();
    return Finish(overlapped, status, done, written);
}

bool NetDevice::TimedOut(const std::optional<Clock::time_point>& deadline) const {
    if (!deadline) return false;
    const Clock::time_point now = Clock::now();
    const Clock::time_point lastSent {Clock::duration(lastSent_.load())};
    return now >= *deadline && now - lastSent >= kStall;
}

BOOL NetDevice::OverlappedResult(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    if (!overlapped) return Fail(ERROR_INVALID_PARAMETER);
    std::unique_lock lock(mutex_);
    if (waitPending_ && waitRecord_ == overlapped) {
        if (!wait) return Fail(ERROR_IO_INCOMPLETE);
        changed_.wait(lock, [&] { return !(waitPending_ && waitRecord_ == overlapped); });
    }
    if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    const auto status = static_cast<DWORD>(overlapped->Internal);
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

BOOL NetDevice::ClearError(DWORD* errors, COMSTAT* stat) {
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    if (errors) *errors = errors_;
    errors_ = 0;
    if (stat) {
        *stat = COMSTAT {};
        int unsent = 0;
        if (vanished_ || !sock::Unsent(fd_, unsent)) unsent = 0;
        stat->cbInQue = static_cast<DWORD>(in_.size());
        stat->cbOutQue = static_cast<DWORD>(std::max(unsent, 0));
        stat->fXoffHold = (outputStopped_ || suspended_) ? 1 : 0;
        stat->fCtsHold = (dcb_.fOutxCtsFlow && !(modemState_ & comport::kModemCts)) ? 1 : 0;
    }
    if (vanished_ && in_.empty()) return Fail(kErrorConnectionLost);
    return TRUE;
}

BOOL NetDevice::ModemStatus(DWORD* modemStat) {
    if (!modemStat) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(mutex_);
    if (closed_) return Fail(ERROR_INVALID_HANDLE);
    DWORD status = 0;
    if (modemState_ & comport::kModemCts) status |= MS_CTS_ON;
    if (modemState_ & comport::kModemDsr) status |= MS_DSR_ON;
    if (modemState_ & comport::kModemRi) status |= MS_RING_ON;
    if (modemState_ & comport::kModemCd) status |= MS_RLSD_ON;
    *modemStat = status;
    return TRUE;
}

BOOL NetDevice::Escape(DWORD function) {
    std::uint8_t control = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Fail(ERROR_INVALID_HANDLE);
        const bool refused = rfc2217_ && comPortActive_ && !vanished_ && ControlBackedUpLocked();
        switch (function) {
        case SETXOFF:
        case SETXON:
            outputStopped_ = function == SETXOFF;
            changed_.notify_all();
            return TRUE;
        case SETRTS: control = comport::kRtsOn; break;
        case CLRRTS: control = comport::kRtsOff; break;
        case SETDTR: control = comport::kDtrOn; break;
        case CLRDTR: control = comport::kDtrOff; break;
        case SETBREAK: control = comport::kBreakOn; break;
        case CLRBREAK: control = comport::kBreakOff; break;
        default:
            return Fail(ERROR_INVALID_PARAMETER);
        }
        // The server has read nothing for a long queue of requests: say so rather than pile up more.
        if (refused) return Fail(ERROR_TIMEOUT);
        if (control == comport::kRtsOn || control == comport::kRtsOff) rtsOn_ = control == comport::kRtsOn;
        if (control == comport::kDtrOn || control == comport::kDtrOff) dtrOn_ = control == comport::kDtrOn;
        if (vanished_) return Fail(kErrorConnectionLost);
        // Raw TCP has no lines to drive; before the option is on, the control block carries
        // the line states along once it is.
        if (!rfc2217_ || !comPortActive_) return TRUE;
        Bytes m;
        AppendComPort(m, comport::kSetControl, {control});
        QueueControlLocked(m);
    }
    SendControl();
    WakeReader();  // sends them if a write holds the socket now
    return TRUE;
}

BOOL NetDevice::Purge(DWORD flags) {
    if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    bool send = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Fail(ERROR_INVALID_HANDLE);
        std::uint8_t which = 0;
        if (flags & PURGE_RXCLEAR) {
            in_.clear();
            which |= comport::kPurgeReceive;
            WakeReader();
        }
        if (flags & PURGE_TXCLEAR) which |= comport::kPurgeTransmit;
        if (which && rfc2217_ && comPortActive_ && !vanished_) {
            // Our own queues are purged whatever comes of the server's.
            Bytes m;
            AppendComPort(m, comport::kPurgeData, {which});
            send = QueueControlLocked(m);
        }
        if (flags & PURGE_RXABORT) ++readAbortGen_;
        if (flags & PURGE_TXABORT) ++writeAbortGen_;
        if (flags & (PURGE_RXABORT | PURGE_TXABORT)) CompleteWaitLocked(0, ERROR_OPERATION_ABORTED);
        changed_.notify_all();
    }
    if (send) {
        SendControl();
        WakeReader();
    }
    return TRUE;
}

}  // namespace flashmon::device::net
