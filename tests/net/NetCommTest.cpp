// The port component on a network port whose server has stopped reading: closing it (which
// purges the device first) must not wait on the server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "Comm.h"
#include "FakeServer.h"
#include "device/net/Telnet.h"

namespace flashmon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace telnet = device::net::telnet;

TEST(StalledNetPort, TheComponentClosesPromptly) {
    test::FakeServer server(4, 4096);  // a small receive buffer, never read
    TComm comm(nullptr);
    comm.SetDeviceName(server.Url("rfc2217"));
    comm.SetBaudRate(TBaudRate::br57600);
    comm.SetMonitorEvents({TCommEventType::evRxChar});
    comm.Open();
    ASSERT_TRUE(comm.Enabled());
    ASSERT_TRUE(server.Accept());
    server.Send({telnet::kIac, telnet::kDo, telnet::kComPort});
    // Written a byte at a time, as an image goes, until the connection takes no more: the
    // write that times out says so.
    const char byte = 'f';
    std::int32_t n = 1;
    for (int i = 0; i < (1 << 22) && n == 1; ++i) n = comm.Write(&byte, 1);
    ASSERT_EQ(n, 0) << "the server took everything";

    // Closed on this (the main) thread, as the program does; a watchdog breaks the connection
    // should the close still wait after 2 s, so that a failure does not hang the test.
    std::promise<void> closedSignal;
    auto watchdog = std::async(std::launch::async, [&, closed = closedSignal.get_future()] {
        if (closed.wait_for(2s) == std::future_status::ready) return true;
        server.CloseConnection();
        return false;
    });
    const auto start = Clock::now();
    comm.Close();
    closedSignal.set_value();
    EXPECT_TRUE(watchdog.get()) << "the close still waited after 2 s";
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(comm.Enabled());
}

}  // namespace
}  // namespace flashmon
