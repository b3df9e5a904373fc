// Arbitrary control blocks through SetCommState and GetCommState on a pty (a virtual line:
// the device keeps every field), and through the termios mapping a real line uses. Each
// block is either refused with 87, leaving the device's block as it was, or read back equal
// in every field.
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/DeviceServices.h"
#include "device/TracingDeviceServices.h"
#include "device/posix/LineSettings.h"

using namespace flashmon;
using namespace flashmon::device;

namespace {

[[noreturn]] void Fail(const char* What) {
    std::fprintf(stderr, "oracle: %s\n", What);
    std::abort();
}

// The first field where A and B differ, or nullptr.
const char* Differs(const DCB& A, const DCB& B) {
#define FIELD(f) \
    if (A.f != B.f) return #f;
    FIELD(DCBlength) FIELD(BaudRate) FIELD(fBinary) FIELD(fParity) FIELD(fOutxCtsFlow)
    FIELD(fOutxDsrFlow) FIELD(fDtrControl) FIELD(fDsrSensitivity) FIELD(fTXContinueOnXoff)
    FIELD(fOutX) FIELD(fInX) FIELD(fErrorChar) FIELD(fNull) FIELD(fRtsControl)
    FIELD(fAbortOnError) FIELD(fDummy2) FIELD(wReserved) FIELD(XonLim) FIELD(XoffLim)
    FIELD(ByteSize) FIELD(Parity) FIELD(StopBits) FIELD(XonChar) FIELD(XoffChar)
    FIELD(ErrorChar) FIELD(EofChar) FIELD(EvtChar) FIELD(wReserved1)
#undef FIELD
    return nullptr;
}

void Report(const char* What, const char* Field) {
    std::fprintf(stderr, "oracle: %s (%s)\n", What, Field);
    std::abort();
}

struct Line {
    DeviceServices& Services = NativeDeviceServices();
    HANDLE Handle = INVALID_HANDLE_VALUE;
    int Master = -1;
    Line() {
        int slave = -1;
        char name[256] = {};
        if (openpty(&Master, &slave, name, nullptr, nullptr) != 0) Fail("no pty");
        ::close(slave);
        Handle = Services.CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                                      nullptr);
        if (Handle == INVALID_HANDLE_VALUE) Fail("the pty does not open");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size < sizeof(DCB)) return -1;
    static Line* line = new Line;
    DCB wanted;
    std::memcpy(&wanted, Data, sizeof wanted);

    DCB before {};
    if (!line->Services.GetCommState(line->Handle, &before)) Fail("GetCommState failed");
    DCB given = wanted;
    const bool taken = line->Services.SetCommState(line->Handle, &given);
    DCB after {};
    if (!line->Services.GetCommState(line->Handle, &after)) Fail("GetCommState failed");
    if (const char* f = Differs(given, wanted)) Report("SetCommState changed the block given", f);
    if (taken) {
        if (posix::CheckControlBlock(wanted) != 0) Fail("a block the check refuses was taken");
        if (const char* f = Differs(after, wanted)) Report("the block read back differs", f);
    } else {
        if (line->Services.GetLastError() != ERROR_INVALID_PARAMETER) Fail("refused with a code other than 87");
        if (const char* f = Differs(after, before)) Report("a refused block changed the device", f);
    }

    // A real line's mapping: every block the check lets through survives termios and back.
    if (posix::CheckControlBlock(wanted) == 0) {
        bool standard = false;
        const termios t = posix::ToTermios(wanted, termios {}, standard);
        // What termios alone decides starts out wrong, so that each must come from t.
        DCB back = wanted;
        back.fParity = !wanted.fParity;
        back.fOutX = !wanted.fOutX;
        back.fInX = !wanted.fInX;
        back.XonChar = static_cast<char>(wanted.XonChar ^ 0x55);
        back.XoffChar = static_cast<char>(wanted.XoffChar ^ 0x55);
        back.ByteSize = 0;
        back.Parity = 0xFF;
        back.StopBits = 0xFF;
        posix::FromTermios(t, wanted.BaudRate, false, back);
        if (const char* f = Differs(back, wanted)) Report("the termios mapping loses a field", f);
    }
    return 0;
}
