// A pseudo-terminal whose slave side the services open as the serial device while the
// test plays the far end on the master side.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Pty.h"
#include "device/DeviceServices.h"

namespace flashmon::device::testing {

class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        board_.emplace(flashmon::test::Pty::SlaveSide::Closed);  // the slave is opened through the services
        board_->SetMasterNonBlocking();
        slavePath_ = board_->SlavePath();
    }

    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) services_.CloseHandle(handle_);
        board_.reset();
    }

    HANDLE OpenDevice(const std::string& path) {
        return services_.CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    }

    // Opens the slave as the test's device (closed again by TearDown).
    void OpenSlave() {
        handle_ = OpenDevice(slavePath_);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE) << "error " << services_.GetLastError();
    }

    void SetTimeouts(DWORD interval, DWORD readMultiplier, DWORD readConstant, DWORD writeMultiplier = 0,
                     DWORD writeConstant = 0) {
        COMMTIMEOUTS t {interval, readMultiplier, readConstant, writeMultiplier, writeConstant};
        ASSERT_TRUE(services_.SetCommTimeouts(handle_, &t));
    }

    void FromBoard(const std::string& bytes) {
        ASSERT_EQ(::write(board_->Master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the board received within ms milliseconds.
    std::string AtBoard(int ms = 500) {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            char buf[4096];
            ssize_t r = ::read(board_->Master(), buf, sizeof buf);
            if (r > 0) {
                got.append(buf, static_cast<std::size_t>(r));
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !got.empty()) return got;
            pollfd p {board_->Master(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    // cbInQue once it reaches want, or what it is after ms milliseconds.
    DWORD InQueueReaching(DWORD want, int ms = 1000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        DWORD errors = 0;
        COMSTAT stat {};
        do {
            services_.ClearCommError(handle_, &errors, &stat);
            if (stat.cbInQue >= want) break;
            ::usleep(2000);
        } while (std::chrono::steady_clock::now() < until);
        return stat.cbInQue;
    }

    DeviceServices& services_ = PlatformDeviceServices();
    std::optional<flashmon::test::Pty> board_;
    std::string slavePath_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace flashmon::device::testing
