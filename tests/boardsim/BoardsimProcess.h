// boardsim as a child process: started with its line mapped as com1 in a temporary device-map
// folder (XDG_CONFIG_HOME/flashmon/dosdevices), its flash written to a file in the same folder.
#pragma once

#include "Samples.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace boardsim::test {

using Clock = std::chrono::steady_clock;

inline int remainingMs(Clock::time_point deadline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

class BoardsimProcess {
public:
    // Runs boardsim with `args` after the map and output options; fails the test when it does
    // not come up. Its standard error goes to log() unless BOARDSIM_TEST_LOG is set.
    void start(std::vector<std::string> args, std::chrono::seconds patience) {
        char tmpl[] = "/tmp/boardsim-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        mapDir_ = dir_ + "/flashmon/dosdevices";
        output_ = dir_ + "/flash.bin";
        args.insert(args.begin(), {BOARDSIM_PATH, "--map", mapDir_, "--output", output_});
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::dup2(p[1], 1);
            if (!std::getenv("BOARDSIM_TEST_LOG")) {
                const int log = ::open((dir_ + "/boardsim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(log, 2);
            }
            ::close(p[0]);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(p[1]);
        out_ = p[0];
        std::string path;
        const auto deadline = Clock::now() + patience;
        while (path.empty() || path.back() != '\n') {
            pollfd pf{out_, POLLIN, 0};
            if (::poll(&pf, 1, remainingMs(deadline)) <= 0) break;
            char c;
            if (::read(out_, &c, 1) != 1) break;
            path += c;
        }
        ASSERT_FALSE(path.empty()) << "boardsim printed no line";
        path.pop_back();
        slave_ = path;
        char target[4096] = {};
        ASSERT_GT(::readlink(link().c_str(), target, sizeof target - 1), 0);
        ASSERT_EQ(slave_, target);
    }

    ~BoardsimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // The exit status once the process has ended by itself, or nothing by the deadline.
    std::optional<int> exitStatus(Clock::time_point deadline) {
        for (;;) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    pid_t pid() const { return pid_; }
    // The temporary folder: XDG_CONFIG_HOME for a console that should find the board as Com1.
    const std::string& dir() const { return dir_; }
    std::string link() const { return mapDir_ + "/com1"; }
    const std::string& output() const { return output_; }
    // What it said on standard error so far.
    std::string log() const {
        std::ifstream in(dir_ + "/boardsim.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::string dir_, mapDir_, output_, slave_;
    int out_ = -1;
    pid_t pid_ = -1;
};

}  // namespace boardsim::test
