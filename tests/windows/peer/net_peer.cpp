// The Linux side of the network-port tests on Windows (win_net_tests.cpp): a port server on a
// loopback TCP port, which Wine's Winsock reaches through the host's own sockets. The Windows
// case finds the port in FLASHMON_NET_PORT; this side takes the connection, checks the bytes
// and COM-PORT commands that arrive, sends its own, and drops the connection to end it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "LineProtocol.h"
#include "Telnet.h"
#include "WindowsCase.h"

using flashmon::device::net::Bytes;
using flashmon::device::net::TelnetDecoder;
using flashmon::device::net::TelnetSink;
namespace telnet = flashmon::device::net::telnet;
namespace comport = flashmon::device::net::comport;
using flashmon::test::FakeServer;
using namespace flashmon::wintest;

namespace {

const char* const kProgram = "win_net_tests.exe";

// What the client sent, taken apart.
struct Wire : TelnetSink {
    std::string data;
    std::vector<Bytes> comPort;
    void Data(const std::uint8_t* b, std::size_t n) override { data.append(reinterpret_cast<const char*>(b), n); }
    void Negotiation(std::uint8_t, std::uint8_t) override {}
    void Subnegotiation(std::uint8_t option, const Bytes& payload) override {
        if (option == telnet::kComPort) comPort.push_back(payload);
    }
};

// Runs the Windows case against a server on a fresh port; rfc2217 decodes the stream as Telnet.
void Play(const std::string& Test, bool Rfc2217) {
    FakeServer server;
    ::setenv("FLASHMON_NET_PORT", std::to_string(server.Port()).c_str(), 1);
    WindowsCase win(kProgram, Test);
    ASSERT_TRUE(server.Accept(60000)) << "the Windows side never connected";
    if (Rfc2217) server.Send({telnet::kIac, telnet::kDo, telnet::kComPort});

    // A download's worth from the client, every byte value in it, then 'R' once its wait runs.
    const std::string image = Pattern(kBulkSize);
    Wire wire;
    TelnetDecoder decoder;
    const auto take = [&](std::size_t want) {
        for (int idle = 0; wire.data.size() < want && idle < 30;) {
            const Bytes got = server.Receive(1, 1000);
            idle = got.empty() ? idle + 1 : 0;
            if (Rfc2217) {
                decoder.Feed(got.data(), got.size(), wire);
            } else {
                wire.data.append(got.begin(), got.end());
            }
        }
    };
    take(image.size());
    EXPECT_EQ(wire.data.size(), image.size());
    EXPECT_TRUE(wire.data == image) << "the image bytes arrived changed";
    Bytes reply;
    for (const char c : image) {
        reply.push_back(static_cast<std::uint8_t>(c));
        if (Rfc2217 && reply.back() == telnet::kIac) reply.push_back(telnet::kIac);
    }
    server.Send(reply);
    take(image.size() + 1);
    EXPECT_EQ(wire.data.substr(image.size()), "R");
    if (Rfc2217) {
        // SetCommState's 57600 8N1, as COM-PORT commands. They may follow the image: the
        // client sends them once it has read the server's DO, which it may meet only after
        // writing; it has read it before the reply, and so before it sends 'R'.
        for (const Bytes& want : {Bytes {comport::kSetBaudRate, 0x00, 0x00, 0xE1, 0x00}, Bytes {comport::kSetDataSize, 8},
                                  Bytes {comport::kSetParity, 1}, Bytes {comport::kSetStopSize, 1}}) {
            EXPECT_NE(std::find(wire.comPort.begin(), wire.comPort.end(), want), wire.comPort.end())
                << "no COM-PORT command " << ::testing::PrintToString(want);
        }
    }
    server.CloseConnection();
    win.Finish(60000);
}

TEST(NetPortOnWindows, Rfc2217CarriesTheSettingsAndEveryByte) {
    Play("NetPort.Rfc2217CarriesTheSettingsAndEveryByte", true);
}

TEST(NetPortOnWindows, RawTcpCarriesEveryByte) { Play("NetPort.RawTcpCarriesEveryByte", false); }

TEST(NetPortOnWindows, AConnectionThatCannotBeMadeSaysWhy) {
    ::setenv("FLASHMON_NET_PORT", std::to_string(flashmon::test::UnusedPort()).c_str(), 1);
    WindowsCase win(kProgram, "NetPortOpen.AConnectionThatCannotBeMadeSaysWhy");
    win.Finish(60000);
}

}  // namespace
