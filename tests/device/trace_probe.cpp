// A small open/write/read/close through PlatformDeviceServices(), as a program of its own so
// that FLASHMON_TRACE is read as a program starting up reads it. Usage: trace_probe DEVICE.
// Writes "ping", expects "pong" back within 5 s; exit status 0 when all went as expected.
#include <cstring>

#include "device/DeviceServices.h"

using namespace flashmon::device;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    DeviceServices& s = PlatformDeviceServices();
    HANDLE h = s.CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    DCB dcb {};
    dcb.DCBlength = sizeof dcb;
    if (!s.GetCommState(h, &dcb)) return 4;
    dcb.BaudRate = 57600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!s.SetCommState(h, &dcb)) return 5;
    COMMTIMEOUTS t {0xFFFFFFFF, 0xFFFFFFFF, 5000, 0, 5000};  // wait up to 5 s for a first byte
    if (!s.SetCommTimeouts(h, &t)) return 6;
    HANDLE event = s.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov {};
    ov.hEvent = event;
    DWORD n = 0;
    if (!s.WriteFile(h, "ping", 4, &n, &ov) && !s.GetOverlappedResult(h, &ov, &n, TRUE)) return 7;
    char got[8] = {};
    DWORD total = 0;
    while (total < 4) {
        n = 0;
        if (!s.ReadFile(h, got + total, 4 - total, &n, &ov) && !s.GetOverlappedResult(h, &ov, &n, TRUE)) return 8;
        if (n == 0) return 9;
        total += n;
    }
    if (std::memcmp(got, "pong", 4) != 0) return 10;
    s.CloseHandle(event);
    return s.CloseHandle(h) ? 0 : 11;
}
