// The network ports on Windows (Winsock), through the platform's device services: each case
// connects to a port server that its Linux partner (peer/net_peer.cpp) plays on loopback and
// names in FLASHMON_NET_PORT. The peer checks what arrives on the wire; this side checks what
// the device services give back, with the real Windows events of the overlapped records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "LineProtocol.h"
#include "device/DeviceServices.h"
#include "device/OpenDiagnosis.h"

using namespace flashmon::device;
using flashmon::wintest::kBulkSize;
using flashmon::wintest::Pattern;

namespace {

DeviceServices& Dev() { return PlatformDeviceServices(); }

struct Overlapped {
    OVERLAPPED ov {};
    Overlapped() { ov.hEvent = Dev().CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { Dev().CloseHandle(ov.hEvent); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;
};

class NetPort : public ::testing::Test {
protected:
    void Open(const char* Scheme) {
        const char* port = std::getenv("FLASHMON_NET_PORT");
        ASSERT_TRUE(port && *port) << "FLASHMON_NET_PORT is not set (run tests/windows/run.sh)";
        const std::string url = std::string(Scheme) + "://127.0.0.1:" + port;
        h = Dev().CreateFileA(url.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << ExplainOpenFailure(url);
        EXPECT_EQ(Dev().GetFileType(h), DWORD {FILE_TYPE_CHAR});
        COMMTIMEOUTS t {20, 0, 1000, 0, 0};
        ASSERT_TRUE(Dev().SetCommTimeouts(h, &t)) << Dev().GetLastError();
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) Dev().CloseHandle(h);
    }

    // Results of overlapped calls come through the record's event, a Windows event here.
    DWORD Await(Overlapped& O, BOOL Ok, DWORD& N) {
        if (Ok) return ERROR_SUCCESS;
        DWORD e = Dev().GetLastError();
        if (e != ERROR_IO_PENDING) return e;
        if (Dev().WaitForSingleObject(O.ov.hEvent, 30000) != WAIT_OBJECT_0) return WAIT_TIMEOUT;
        return Dev().GetOverlappedResult(h, &O.ov, &N, FALSE) ? ERROR_SUCCESS : Dev().GetLastError();
    }
    void WriteAll(const std::string& Bytes) {
        Overlapped o;
        DWORD n = 0;
        const BOOL ok = Dev().WriteFile(h, Bytes.data(), static_cast<DWORD>(Bytes.size()), &n, &o.ov);
        ASSERT_EQ(Await(o, ok, n), DWORD {ERROR_SUCCESS});
        EXPECT_EQ(n, Bytes.size());
    }
    std::string ReadUpTo(std::size_t Size) {
        std::string got;
        char buf[8192];
        for (int idle = 0; got.size() < Size && idle < 30;) {
            Overlapped o;
            DWORD n = 0;
            const DWORD want = static_cast<DWORD>(std::min(sizeof buf, Size - got.size()));
            const BOOL ok = Dev().ReadFile(h, buf, want, &n, &o.ov);
            if (Await(o, ok, n) != ERROR_SUCCESS) break;
            got.append(buf, n);
            idle = n == 0 ? idle + 1 : 0;
        }
        return got;
    }

    // A download's worth of bytes, every value among them (0xFF too), each way; then the
    // peer drops the connection under a pending wait: the device is gone.
    void Exchange() {
        WriteAll(Pattern(kBulkSize));
        EXPECT_TRUE(ReadUpTo(kBulkSize) == Pattern(kBulkSize)) << "the bytes from the server differ";
        ASSERT_TRUE(Dev().SetCommMask(h, EV_RXCHAR));
        Overlapped w;
        DWORD mask = 0xFFFFFFFF;
        ASSERT_FALSE(Dev().WaitCommEvent(h, &mask, &w.ov));
        ASSERT_EQ(Dev().GetLastError(), DWORD {ERROR_IO_PENDING});
        WriteAll("R");  // the peer drops the connection on this
        ASSERT_EQ(Dev().WaitForSingleObject(w.ov.hEvent, 30000), WAIT_OBJECT_0) << "the lost connection went unseen";
        DWORD n = 0;
        EXPECT_FALSE(Dev().GetOverlappedResult(h, &w.ov, &n, FALSE));
        const DWORD gone = Dev().GetLastError();
        EXPECT_TRUE(IsDeviceGoneError(gone)) << gone;
        EXPECT_EQ(mask, 0u);
        char c;
        Overlapped r;
        EXPECT_FALSE(Dev().WriteFile(h, "x", 1, &n, &r.ov));
        EXPECT_TRUE(IsDeviceGoneError(Dev().GetLastError())) << Dev().GetLastError();
        EXPECT_FALSE(Dev().ReadFile(h, &c, 1, &n, &r.ov));
        EXPECT_TRUE(IsDeviceGoneError(Dev().GetLastError())) << Dev().GetLastError();
    }

    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(NetPort, Rfc2217CarriesTheSettingsAndEveryByte) {
    Open("rfc2217");
    DCB dcb {};
    ASSERT_TRUE(Dev().GetCommState(h, &dcb));
    dcb.BaudRate = 57600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    ASSERT_TRUE(Dev().SetCommState(h, &dcb)) << Dev().GetLastError();
    Exchange();
}

TEST_F(NetPort, RawTcpCarriesEveryByte) {
    Open("socket");
    Exchange();
}

TEST(NetPortOpen, AConnectionThatCannotBeMadeSaysWhy) {
    const char* port = std::getenv("FLASHMON_NET_PORT");
    ASSERT_TRUE(port && *port);
    const std::string url = std::string("socket://127.0.0.1:") + port;
    EXPECT_EQ(Dev().CreateFileA(url.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(Dev().GetLastError(), DWORD {ERROR_FILE_NOT_FOUND});
    const std::string why = ExplainOpenFailure(url);
    EXPECT_NE(why.find("the connection was refused"), std::string::npos) << why;
}

}  // namespace
