// Connecting a network port: resolving the host on a thread of its own and connecting to its
// addresses in staggered turns, both within kConnectTimeoutMs, with the socket options of a
// serial line; the reason of a failure in words; and the retries of a port that failed or was
// lost, whose connect goes on in the background (kRetryLook) and is closed when no open takes
// it (kKeepUntaken).
#include "NetConnect.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace flashmon::device::net {

namespace {

using Clock = std::chrono::steady_clock;

// One open waits at most this long, resolving the name and connecting.
constexpr int kConnectTimeoutMs = 3000;
// A host's addresses are tried in turn, each started this long after the one before unless
// that one has failed already, the earlier ones still running (RFC 8305): an address family
// that goes nowhere (an IPv6 route that drops everything) leaves time for the next.
constexpr auto kAttemptDelay = std::chrono::milliseconds(250);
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

// A resolved address of the host.
struct Address {
    sockaddr_storage addr {};
    int length = 0;
    int family = 0, type = 0, protocol = 0;
};

// A name being resolved on a thread of its own: the system's resolver cannot be given a
// bound, and a name server that does not answer holds it for many seconds.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    std::vector<Address> found;
};

// The addresses of where, by the deadline; the resolver's code (0: found), or kLookupLate.
constexpr int kLookupLate = -1;
int Resolve(const NetUrl& where, Clock::time_point deadline, std::vector<Address>& found) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host = where.host, port = where.port] {
            addrinfo hints {};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
            std::vector<Address> addresses;
            for (const addrinfo* a = list; rc == 0 && a; a = a->ai_next) {
                if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
                Address address;
                std::memcpy(&address.addr, a->ai_addr, a->ai_addrlen);
                address.length = static_cast<int>(a->ai_addrlen);
                address.family = a->ai_family;
                address.type = a->ai_socktype;
                address.protocol = a->ai_protocol;
                addresses.push_back(address);
            }
            if (list) ::freeaddrinfo(list);
            std::lock_guard lock(lookup->mutex);
            lookup->rc = rc;
            lookup->found = std::move(addresses);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return EAI_AGAIN;  // no thread to be had: as a resolver that cannot answer now
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) return kLookupLate;
    found = std::move(lookup->found);
    return lookup->rc;
}

// The order to try them in: the resolver's first, then the families taking turns, each in
// the resolver's order.
std::vector<Address> Interleaved(const std::vector<Address>& addresses) {
    std::vector<Address> first, other;
    for (const Address& a : addresses) (a.family == addresses.front().family ? first : other).push_back(a);
    std::vector<Address> out;
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

// Starts a connect to address: the socket, connected or connecting, or none with err set.
sock::Handle StartConnect(const Address& address, bool& connected, int& err) {
    connected = false;
    const sock::Handle fd = sock::OpenStream(address.family, address.type, address.protocol);
    if (fd == sock::kNone) {
        err = sock::LastError();
        return sock::kNone;
    }
    // A serial driver holds a few KiB for the line, not the megabytes TCP would take in: a
    // small send buffer keeps writes (and their time-outs) in step with the far end.
    sock::SetOption(fd, SOL_SOCKET, SO_SNDBUF, kSendBuffer);
    // Small segments make the server's window reopen a little at a time, not in bursts
    // of a loopback segment (64 KiB: seconds of a slow line).
#if defined(TCP_MAXSEG)
    sock::SetOption(fd, IPPROTO_TCP, TCP_MAXSEG, kSegment);
#endif
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) == 0) {
        connected = true;
        return fd;
    }
    err = sock::LastError();
    if (err == EINPROGRESS || err == EWOULDBLOCK) return fd;  // Winsock says the latter
    sock::Close(fd);
    return sock::kNone;
}

// Which failure of several to tell: a host that answered "nothing listens" says the most,
// then one that did not answer at all.
int Telling(int a, int b) {
    for (const int e : {ECONNREFUSED, ETIMEDOUT}) {
        if (a == e || b == e) return e;
    }
    return b;
}

// Connects to one of addresses by the deadline: the socket, or none with err set.
sock::Handle ConnectAny(const std::vector<Address>& addresses, Clock::time_point deadline, int& err) {
    err = ETIMEDOUT;
    int worst = 0;
    std::vector<sock::Handle> running;
    sock::Handle winner = sock::kNone;
    std::size_t next = 0;
    Clock::time_point nextAt = Clock::now();
    while (winner == sock::kNone) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        if (next < addresses.size() && now >= nextAt) {
            bool connected = false;
            int e = 0;
            const sock::Handle fd = StartConnect(addresses[next++], connected, e);
            if (connected) {
                winner = fd;
                break;
            }
            if (fd == sock::kNone) {
                worst = Telling(worst, e);
                continue;  // failed at once: the next goes now
            }
            running.push_back(fd);
            nextAt = now + kAttemptDelay;
        }
        if (running.empty()) {
            if (next >= addresses.size()) break;
            nextAt = now;
            continue;
        }
        Clock::time_point until = deadline;
        if (next < addresses.size()) until = std::min(until, nextAt);
        std::vector<sock::Watch> watches;
        for (const sock::Handle fd : running) watches.push_back({fd, false, true});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        const int ready = left > 0 ? sock::Wait(watches.data(), watches.size(), static_cast<int>(left)) : 0;
        if (ready <= 0) continue;  // time for the next address, the deadline, or EINTR
        std::vector<sock::Handle> still;
        for (const sock::Watch& w : watches) {
            if (!w.writable) {
                still.push_back(w.socket);
                continue;
            }
            const int e = sock::ConnectResult(w.socket);
            if (e == 0 && winner == sock::kNone) {
                winner = w.socket;
                continue;
            }
            if (e != 0) worst = Telling(worst, e);
            sock::Close(w.socket);
            if (e != 0) nextAt = Clock::now();  // one failed: the next goes now
        }
        running.swap(still);
    }
    for (const sock::Handle fd : running) {
        if (fd != winner) sock::Close(fd);
    }
    if (winner == sock::kNone) {
        // Some still waiting at the deadline did not answer: that says more than another's
        // missing route, less than a refusal.
        err = running.empty() && worst != 0 ? worst : Telling(worst, ETIMEDOUT);
    }
    return winner;
}

// A connected, non-blocking TCP socket, or none with the reason in failure.
sock::Handle Connect(const std::string& url, const NetUrl& where, std::string& failure) {
    if (!sock::Startup()) {
        failure = url + ": the system's network functions could not be started.";
        return sock::kNone;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    std::vector<Address> addresses;
    const int rc = Resolve(where, deadline, addresses);
    if (rc == kLookupLate) {
        failure = url + ": the name '" + where.host + "' could not be resolved within " +
                  std::to_string(kConnectTimeoutMs / 1000) +
                  " seconds: check the host name and the network's name server, or give the host's address.";
        return sock::kNone;
    }
    if (rc != 0 || addresses.empty()) {
        failure = url + ": the name '" + where.host + "' could not be resolved (" +
                  (rc != 0 ? std::string(::gai_strerror(rc)) : std::string("no address")) + "): check the host name.";
        return sock::kNone;
    }
    int err = ETIMEDOUT;
    const sock::Handle fd = ConnectAny(Interleaved(addresses), deadline, err);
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
// A connection made in the background waits this long for an open to take it (the window
// tries every half second), then is closed: held on, it would keep the server's port, and a
// server that gives the port to the newest connection (ser2net's kickolduser) would take it
// from the user's next one when it came late.
constexpr auto kKeepUntaken = std::chrono::seconds(2);

struct Attempt {
    std::mutex mutex;
    std::condition_variable done;  // finished, or taken
    bool finished = false;
    bool taken = false;  // by an open, or dropped: no one else may have it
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

void Forget(const std::string& url, const std::shared_ptr<Attempt>& attempt) {
    Retries& r = TheRetries();
    std::lock_guard lock(r.mutex);
    if (auto it = r.attempts.find(url); it != r.attempts.end() && it->second == attempt) r.attempts.erase(it);
}

// Connects on a thread of its own; the result waits kKeepUntaken for an open to take it.
void RunAttempt(const std::shared_ptr<Attempt>& attempt, const std::string& url, const NetUrl& where) {
    std::string failure;
    const sock::Handle fd = Connect(url, where, failure);
    std::unique_lock lock(attempt->mutex);
    attempt->fd = fd;
    attempt->failure = std::move(failure);
    attempt->finished = true;
    attempt->done.notify_all();
    if (attempt->done.wait_for(lock, kKeepUntaken, [&] { return attempt->taken; })) return;
    attempt->taken = true;
    if (attempt->fd != sock::kNone) sock::Close(attempt->fd);
    attempt->fd = sock::kNone;
    lock.unlock();
    Forget(url, attempt);
}

sock::Handle ConnectAgain(const std::string& url, const NetUrl& where, std::string& failure) {
    Retries& r = TheRetries();
    // Twice at most: a result dropped just now makes way for a new attempt.
    for (int round = 0; round < 2; ++round) {
        std::shared_ptr<Attempt> attempt;
        {
            std::lock_guard lock(r.mutex);
            std::shared_ptr<Attempt>& slot = r.attempts[url];
            if (!slot) {
                slot = std::make_shared<Attempt>();
                try {
                    std::thread([attempt = slot, url, where] { RunAttempt(attempt, url, where); }).detach();
                } catch (const std::system_error&) {
                    r.attempts.erase(url);
                    failure = url + ": no thread could be started to connect; end other programs and try again.";
                    return sock::kNone;
                }
            }
            attempt = slot;
        }
        std::unique_lock lock(attempt->mutex);
        if (!attempt->done.wait_for(lock, kRetryLook, [&] { return attempt->finished; })) {
            failure = url + ": " + where.host + " port " + where.port + " has not answered yet; still trying.";
            return sock::kNone;
        }
        if (attempt->taken) {
            lock.unlock();
            Forget(url, attempt);
            continue;
        }
        attempt->taken = true;
        attempt->done.notify_all();
        const sock::Handle fd = attempt->fd;
        if (fd == sock::kNone) failure = attempt->failure;
        lock.unlock();
        Forget(url, attempt);
        return fd;
    }
    failure = url + ": " + where.host + " port " + where.port + " has not answered yet; still trying.";
    return sock::kNone;
}

}  // namespace

sock::Handle ConnectPort(const std::string& url, const NetUrl& where, std::string& failure) {
    const sock::Handle fd = Retrying(url) ? ConnectAgain(url, where, failure) : Connect(url, where, failure);
    SetRetrying(url, fd == sock::kNone);
    return fd;
}

void ConnectionLost(const std::string& url) { SetRetrying(url, true); }

}  // namespace flashmon::device::net
