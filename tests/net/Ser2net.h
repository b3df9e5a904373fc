// ser2net run by a test: a configuration exporting one serial device on loopback, as
// telnet(rfc2217) and as raw TCP on ports picked free, the server in the foreground so the test
// can kill it and start it again.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "FakeServer.h"

namespace flashmon::test {

inline bool Ser2netInstalled() { return ::access("/usr/sbin/ser2net", X_OK) == 0; }

// True while a socket listens on 127.0.0.1:port (read from /proc, so nothing connects).
inline bool Listening(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (local == std::string("0100007F") + want && state == "0A") return true;
    }
    return false;
}

class Ser2net {
public:
    // device: the serial device to export; format: the line format ser2net opens it with.
    Ser2net(std::string device, std::string rfcFormat, std::string rawFormat)
        : device_(std::move(device)), rfcFormat_(std::move(rfcFormat)), rawFormat_(std::move(rawFormat)) {
        char tmpl[] = "/tmp/ser2net-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        rfcPort_ = UnusedPort();
        do rawPort_ = UnusedPort(); while (rawPort_ == rfcPort_);
        std::ofstream(dir_ + "/ser2net.yaml")
            << "%YAML 1.1\n---\n"
            << "connection: &rfc2217\n"
            << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << rfcPort_ << "\n"
            << "  connector: serialdev," << device_ << "," << rfcFormat_ << ",local\n"
            << "  options:\n    kickolduser: true\n"
            << "connection: &raw\n"
            << "  accepter: tcp,127.0.0.1," << rawPort_ << "\n"
            << "  connector: serialdev," << device_ << "," << rawFormat_ << ",local\n"
            << "  options:\n    kickolduser: true\n";
    }
    ~Ser2net() {
        Kill();
        std::filesystem::remove_all(dir_);
    }

    std::string RfcUrl() const { return "rfc2217://127.0.0.1:" + std::to_string(rfcPort_); }
    std::string RawUrl() const { return "socket://127.0.0.1:" + std::to_string(rawPort_); }

    // Starts the server and waits until both ports listen.
    void Start() {
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (!std::getenv("SER2NET_TEST_LOG")) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            const std::string config = dir_ + "/ser2net.yaml";
            const std::string pidFile = dir_ + "/ser2net.pid";
            ::execl("/usr/sbin/ser2net", "ser2net", "-n", "-c", config.c_str(), "-P", pidFile.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!(Listening(rfcPort_) && Listening(rawPort_))) {
            int st;
            ASSERT_EQ(::waitpid(pid_, &st, WNOHANG), 0) << "ser2net ended at start-up";
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "ser2net did not come up";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The server dies at once, as on a crash or a pulled network cable's host.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    std::string device_, rfcFormat_, rawFormat_, dir_;
    int rfcPort_ = 0, rawPort_ = 0;
    pid_t pid_ = -1;
};

// The line format a terminal device runs, as "57600 8N1".
inline std::string LineFormat(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path;
    termios t {};
    const bool ok = ::tcgetattr(fd, &t) == 0;
    ::close(fd);
    if (!ok) return "no terminal";
    std::string rate;
    switch (::cfgetospeed(&t)) {
    case B9600: rate = "9600"; break;
    case B19200: rate = "19200"; break;
    case B38400: rate = "38400"; break;
    case B57600: rate = "57600"; break;
    case B115200: rate = "115200"; break;
    default: rate = "other"; break;
    }
    const int bits = (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : (t.c_cflag & CSIZE) == CS6 ? 6 : 5;
    const char parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    return rate + " " + std::to_string(bits) + parity + ((t.c_cflag & CSTOPB) ? "2" : "1");
}

}  // namespace flashmon::test
