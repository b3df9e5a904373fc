/*
 * Does the non-blocking socket work once on Winsock and once on POSIX calls, with the same results
 * for the caller. A socket from OpenStream is watched with Wait; once a connect makes it writable,
 * ConnectResult tells how that ended, and Send and Receive then move bytes, perhaps fewer than
 * asked. Both versions of Wait fold a socket error into the readiness asked for, so the caller's
 * next call on the socket meets the error. A Waker's read end goes into the same Wait to let
 * another thread end it early, and Drain must follow or the next Wait returns at once.
 */
#include "Socket.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif
#endif

#include <algorithm>
#include <cstring>
#include <vector>

namespace flashmon::device::net::sock {

#ifdef _WIN32

bool Startup() {
    // A static local is initialised once even when threads race here, and a failed start is
    // remembered rather than tried again.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

int LastError() {
    const int code = ::WSAGetLastError();
    switch (code) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEINTR: return EINTR;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENETDOWN: return ENETDOWN;
    case WSAETIMEDOUT: return ETIMEDOUT;
    default: return code;
    }
}

std::string Describe(int error) {
    // Values below WSABASEERR (10000) are errno values that LastError or ConnectResult translated,
    // which the C library can describe; the rest are Winsock codes and need the system's message
    // table.
    if (error < WSABASEERR) return std::strerror(error);
    char text[256] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s.empty() ? "Winsock error " + std::to_string(error) : s;
}

Handle OpenStream(int family, int type, int protocol) {
    if (!Startup()) return kNone;
    const Handle s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == kNone) return kNone;
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        ::closesocket(s);
        return kNone;
    }
    return s;
}

void Close(Handle socket) { ::closesocket(socket); }
void ShutdownBoth(Handle socket) { ::shutdown(socket, SD_BOTH); }

int ConnectResult(Handle socket) {
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return LastError();
    switch (err) {  // the same meanings as LastError gives
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENETDOWN: return ENETDOWN;
    case WSAETIMEDOUT: return ETIMEDOUT;
    default: return err;
    }
}

long Send(Handle socket, const void* bytes, std::size_t count) {
    // Winsock takes an int length, so a larger count is cut to 1 GiB; the caller goes on from the
    // count returned.
    const int n = static_cast<int>(std::min<std::size_t>(count, 1u << 30));
    return ::send(socket, static_cast<const char*>(bytes), n, 0);
}

long Receive(Handle socket, void* buffer, std::size_t size) {
    const int n = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    return ::recv(socket, static_cast<char*>(buffer), n, 0);
}

bool Unsent(Handle, int&) { return false; }

// select() rather than WSAPoll: WSAPoll does not report a failed connect on every Windows.
int Wait(Watch* watches, std::size_t count, int timeoutMs) {
    fd_set readSet, writeSet, failSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&failSet);
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
        Watch& w = watches[i];
        w.readable = w.writable = false;
        if (w.socket == kNone) continue;
        if (w.read) FD_SET(w.socket, &readSet);
        if (w.write) FD_SET(w.socket, &writeSet);
        // Winsock reports a failed connect in the except set, not the write set, so without this a
        // refused connection would wait until the time-out.
        FD_SET(w.socket, &failSet);
        any = true;
    }
    // Winsock's select fails when all sets are empty, so a wait with no sockets becomes a plain
    // sleep.
    if (!any) {
        ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return 0;
    }
    // 1500 ms becomes 1 s and 500000 microseconds. With a negative time-out this value goes
    // unused, as select gets a null pointer.
    timeval limit {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = ::select(0, &readSet, &writeSet, &failSet, timeoutMs < 0 ? nullptr : &limit);
    if (ready <= 0) return ready == 0 ? 0 : -1;
    int n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Watch& w = watches[i];
        if (w.socket == kNone) continue;
        const bool failed = FD_ISSET(w.socket, &failSet) != 0;
        w.readable = w.read && (FD_ISSET(w.socket, &readSet) || failed);
        w.writable = w.write && (FD_ISSET(w.socket, &writeSet) || failed);
        // select counts a socket once for each set it is in; counting again here gives one per
        // socket, even if it is both readable and writable.
        n += (w.readable || w.writable) ? 1 : 0;
    }
    return n;
}

Waker::~Waker() {
    // write_ is the same socket as read_ here, so it is closed once.
    if (read_ != kNone) ::closesocket(read_);
}

bool Waker::Open() {
    if (!Startup()) return false;
    read_ = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (read_ == kNone) return false;
    sockaddr_in self {};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    u_long on = 1;
    // The order matters: bind with port 0 lets the system pick a port, getsockname fetches it into
    // self, and connect then aims the socket at its own address. Being connected, it also takes
    // datagrams from that address alone.
    if (::bind(read_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(read_, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
        ::connect(read_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::ioctlsocket(read_, FIONBIO, &on) != 0) {
        ::closesocket(read_);
        read_ = kNone;
        return false;
    }
    write_ = read_;
    return true;
}

void Waker::Wake() {
    if (write_ == kNone) return;
    const char byte = 1;
    ::send(write_, &byte, 1, 0);
}

void Waker::Drain() {
    char drain[64];
    // Ends when recv fails for want of data, which relies on the non-blocking mode set in Open; a
    // blocking socket would hang here.
    while (::recv(read_, drain, sizeof drain, 0) > 0) {
    }
}

#else

bool Startup() { return true; }

int LastError() { return errno; }

std::string Describe(int error) { return std::strerror(error); }

Handle OpenStream(int family, int type, int protocol) {
    // Setting both flags in the socket call leaves no moment in which a fork and exec on another
    // thread could inherit the descriptor.
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

void Close(Handle socket) { ::close(socket); }
void ShutdownBoth(Handle socket) { ::shutdown(socket, SHUT_RDWR); }

int ConnectResult(Handle socket) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a second call may give 0 for a connect that failed: keep
    // the first answer.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

long Send(Handle socket, const void* bytes, std::size_t count) {
    // Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default; with it the call fails with EPIPE.
    return ::send(socket, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long Receive(Handle socket, void* buffer, std::size_t size) { return ::recv(socket, buffer, size, MSG_DONTWAIT); }

bool Unsent(Handle socket, int& bytes) {
#if defined(SIOCOUTQ)
    // For TCP on Linux the count includes bytes sent but not yet acknowledged, so it can stay
    // above 0 after all have left this machine.
    return ::ioctl(socket, SIOCOUTQ, &bytes) == 0;
#else
    (void)socket;
    (void)bytes;
    return false;
#endif
}

int Wait(Watch* watches, std::size_t count, int timeoutMs) {
    std::vector<pollfd> fds(count);
    for (std::size_t i = 0; i < count; ++i) {
        Watch& w = watches[i];
        w.readable = w.writable = false;
        // poll skips negative descriptors and gives them no events, so a kNone entry keeps its
        // place and fds[i] still matches watches[i].
        fds[i] = {w.socket, static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0};
    }
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    if (ready <= 0) return ready;
    for (std::size_t i = 0; i < count; ++i) {
        Watch& w = watches[i];
        const short got = fds[i].revents;
        // poll reports these three even when they were not asked for. A hang-up thus counts as
        // readable, and Receive then finds the remaining bytes, the end of the stream or the
        // error.
        const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        w.readable = w.read && ((got & POLLIN) || failed);
        w.writable = w.write && ((got & POLLOUT) || failed);
    }
    return ready;
}

Waker::~Waker() {
    if (read_ != kNone) ::close(read_);
    if (write_ != kNone) ::close(write_);
}

bool Waker::Open() {
    int fds[2];
    // Non-blocking mode serves both ends: Drain stops at an empty pipe, and Wake cannot block on a
    // full one.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_ = fds[0];
    write_ = fds[1];
    return true;
}

void Waker::Wake() {
    if (write_ == kNone) return;
    const char byte = 1;
    // A write refused because the pipe is full loses nothing, since the bytes already in it keep
    // the read end readable.
    [[maybe_unused]] const ssize_t r = ::write(write_, &byte, 1);
}

void Waker::Drain() {
    char drain[64];
    // Takes up to 64 wake-ups at a time until the pipe is empty, so many Wake calls end in a
    // single return from Wait.
    while (::read(read_, drain, sizeof drain) > 0) {
    }
}

#endif

}  // namespace flashmon::device::net::sock
