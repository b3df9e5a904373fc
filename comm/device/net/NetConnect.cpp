// Connecting a network port: resolving the host, a connect bounded by kConnectTimeoutMs with
// the socket options of a serial line, the reason of a failure in words, and the retries of a
// port that failed or was lost, whose connect goes on in the background (kRetryLook).
#include "NetConnect.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace flashmon::device::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 3000;
constexpr int kSendBuffer = 16384;
constexpr int kSegment = 1400;  // as on an Ethernet path, also on loopback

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

sock::Handle ConnectAgain(const std::string& url, const NetUrl& where, std::string& failure) {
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
            failure = url + ": " + where.host + " port " + where.port + " has not answered yet; still trying.";
            return sock::kNone;
        }
    }
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.attempts.find(url); it != r.attempts.end() && it->second == attempt) r.attempts.erase(it);
    }
    if (attempt->fd == sock::kNone) failure = attempt->failure;
    return attempt->fd;
}

}  // namespace

sock::Handle ConnectPort(const std::string& url, const NetUrl& where, std::string& failure) {
    const sock::Handle fd = Retrying(url) ? ConnectAgain(url, where, failure) : Connect(url, where, failure);
    SetRetrying(url, fd == sock::kNone);
    return fd;
}

void ConnectionLost(const std::string& url) { SetRetrying(url, true); }

}  // namespace flashmon::device::net
