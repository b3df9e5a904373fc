// A port server played by the test on a loopback TCP port: it takes one connection and sends
// and receives raw bytes, so a test sees exactly what a client put on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace flashmon::test {

using Bytes = std::vector<std::uint8_t>;

// A loopback port nothing listens on: bound, then let go.
inline int UnusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class FakeServer {
public:
    // receiveBuffer: the size asked for the connection's receive buffer (0: the system's); a
    // small one, never read, makes a server that has stopped reading.
    explicit FakeServer(int backlog = 4, int receiveBuffer = 0) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, backlog);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeServer() {
        for (const int fd : fillers_) ::close(fd);
        CloseConnection();
        ::close(listen_);
    }

    int Port() const { return port_; }
    std::string Url(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }

    bool Accept(int ms = 5000) {
        pollfd p {listen_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }

    void Send(const Bytes& bytes) {
        ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The bytes received until want have come or ms have passed.
    Bytes Receive(std::size_t want, int ms = 3000) {
        Bytes got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < want) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p {conn_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
            std::uint8_t buf[65536];
            const ssize_t r = ::recv(conn_, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    // True when the client closes the connection within ms (what it sent meanwhile is dropped).
    bool PeerCloses(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd p {conn_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
            std::uint8_t buf[4096];
            if (::recv(conn_, buf, sizeof buf, 0) <= 0) return true;
        }
    }

    // Connections made by the test itself until the listener's queue is full, so that the next
    // one goes unanswered; closed by the destructor.
    void FillQueue() {
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<std::uint16_t>(port_));
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p {fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            if (::poll(&p, 1, 1000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                ::close(fd);
                return;
            }
            fillers_.push_back(fd);
        }
        ADD_FAILURE() << "the listener took every connection";
    }
    // Takes the test's own connections off the queue: room again.
    void EmptyQueue() {
        for (std::size_t i = 0; i < fillers_.size(); ++i) {
            if (Accept(1000)) CloseConnection();
        }
        for (const int fd : fillers_) ::close(fd);
        fillers_.clear();
    }

    void CloseConnection() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
    }

private:
    int listen_ = -1;
    int conn_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace flashmon::test
