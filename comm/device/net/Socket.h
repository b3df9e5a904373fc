// The few socket calls the network ports make, alike on POSIX sockets and on Winsock: the
// differences (descriptor type, closing, non-blocking sends, waiting, error codes) stay here.
// Include it before anything that brings in <windows.h>: Winsock 2 must come first.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstddef>
#include <string>

namespace flashmon::device::net::sock {

#ifdef _WIN32
using Handle = SOCKET;
inline const Handle kNone = INVALID_SOCKET;
#else
using Handle = int;
inline constexpr Handle kNone = -1;
#endif

// Makes the sockets usable (Winsock's start-up, once for the process); false if they are not.
bool Startup();

// The error of this thread's last failed socket call, as the errno value of the same meaning
// (EWOULDBLOCK, EINPROGRESS, EINTR, ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ENETDOWN,
// ETIMEDOUT); any other Winsock code stays as it is.
int LastError();
// A value from LastError (or a socket's pending error) in words.
std::string Describe(int error);

// A stream socket that does not block and is not inherited by child processes.
Handle OpenStream(int family, int type, int protocol);
void Close(Handle socket);
void ShutdownBoth(Handle socket);
template <typename T>
int SetOption(Handle socket, int level, int name, const T& value) {
    return ::setsockopt(socket, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}
// The error a non-blocking connect ended with (0: connected).
int ConnectResult(Handle socket);

// Send and receive without blocking and without a signal on a broken connection; the count,
// or -1 with LastError set.
long Send(Handle socket, const void* bytes, std::size_t count);
long Receive(Handle socket, void* buffer, std::size_t size);

// The bytes the system still holds to send on socket, where it can tell (else false).
bool Unsent(Handle socket, int& bytes);

// One socket to wait on: read, write or both; what came is set by Wait.
struct Watch {
    Handle socket = kNone;  // kNone: left out
    bool read = false;
    bool write = false;
    bool readable = false;  // bytes, the end of the stream, or an error
    bool writable = false;  // room, or (after a connect) its result
};
// Waits until one of the sockets is ready or timeoutMs have passed (-1: no limit). The number
// of sockets ready, 0 on time-out, -1 on an error (EINTR included).
int Wait(Watch* watches, std::size_t count, int timeoutMs);

// Wakes a thread from Wait from any other thread: a pipe, or on Windows a loopback datagram
// socket that sends to itself.
class Waker {
public:
    Waker() = default;
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    bool Open();
    void Wake();
    // Takes the wake-ups that came, after a Wait reported it readable.
    void Drain();
    Handle Socket() const { return read_; }

private:
    Handle read_ = kNone;
    Handle write_ = kNone;
};

}  // namespace flashmon::device::net::sock
