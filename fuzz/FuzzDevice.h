// A lean device for the fuzz targets: one handle, reads served from a queue in pieces of a
// chosen size, every written byte kept. Single-threaded (no worker is started), and it keeps
// no call history, so a long run does not grow. Also what the dialogue targets share: the port
// on it, the dialogue with its image file, and how an oracle fails.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Comm.h"
#include "Dialogue.h"
#include "device/DeviceServices.h"

namespace flashmon::fuzz {

class FuzzDevice : public device::DeviceServices {
public:
    static inline HANDLE const Device = reinterpret_cast<HANDLE>(std::uintptr_t{0x1000});

    std::string Incoming;         // what the line has delivered and nobody has read yet
    std::size_t ReadPiece = 4096;  // a read delivers at most this many bytes
    std::string Written;          // every byte written, in order

    HANDLE CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                       HANDLE) override {
        return Device;
    }
    DWORD GetFileType(HANDLE) override { return FILE_TYPE_CHAR; }
    BOOL CloseHandle(HANDLE) override { return TRUE; }
    BOOL SetupComm(HANDLE, DWORD, DWORD) override { return TRUE; }
    BOOL GetCommState(HANDLE, DCB* dcb) override {
        *dcb = DCB{};
        dcb->DCBlength = sizeof(DCB);
        return TRUE;
    }
    BOOL SetCommState(HANDLE, DCB*) override { return TRUE; }
    BOOL SetCommTimeouts(HANDLE, COMMTIMEOUTS*) override { return TRUE; }
    BOOL SetCommMask(HANDLE, DWORD) override { return TRUE; }
    BOOL WaitCommEvent(HANDLE, DWORD*, OVERLAPPED*) override {
        FLastError = 1;  // no waits: nothing here starts a worker
        return FALSE;
    }
    BOOL ReadFile(HANDLE, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED*) override {
        const std::size_t n = std::min<std::size_t>({toRead, ReadPiece, Incoming.size()});
        std::memcpy(buffer, Incoming.data(), n);
        Incoming.erase(0, n);
        *read = static_cast<DWORD>(n);
        return TRUE;
    }
    BOOL WriteFile(HANDLE, const void* buffer, DWORD toWrite, DWORD* written,
                   OVERLAPPED*) override {
        Written.append(static_cast<const char*>(buffer), toWrite);
        *written = toWrite;
        return TRUE;
    }
    BOOL GetOverlappedResult(HANDLE, OVERLAPPED*, DWORD* transferred, BOOL) override {
        *transferred = 0;
        FLastError = ERROR_GEN_FAILURE;
        return FALSE;
    }
    BOOL ClearCommError(HANDLE, DWORD* errors, COMSTAT* stat) override {
        if (errors) *errors = 0;
        if (stat) {
            *stat = COMSTAT{};
            stat->cbInQue = static_cast<DWORD>(Incoming.size());
        }
        return TRUE;
    }
    BOOL GetCommModemStatus(HANDLE, DWORD* status) override {
        *status = 0;
        return TRUE;
    }
    BOOL EscapeCommFunction(HANDLE, DWORD) override { return TRUE; }
    BOOL PurgeComm(HANDLE, DWORD) override { return TRUE; }
    HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) override {
        return reinterpret_cast<HANDLE>(std::uintptr_t{0x2000} + ++FEvents);
    }
    BOOL SetEvent(HANDLE) override { return TRUE; }
    BOOL ResetEvent(HANDLE) override { return TRUE; }
    DWORD WaitForSingleObject(HANDLE, DWORD) override { return WAIT_OBJECT_0; }
    DWORD GetLastError() override { return FLastError; }

private:
    DWORD FLastError = 0;
    std::uintptr_t FEvents = 0;
};

// An oracle's verdict: says what failed and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* What) {
    std::fprintf(stderr, "oracle: %s\n", What);
    std::abort();
}

// A port on the fuzz device, opened without a worker: the dialogue only reads and writes.
class FuzzPort : public TComm {
public:
    explicit FuzzPort(FuzzDevice& Device) : TComm(nullptr, Device) { CreateHandle(); }
};

// What a dialogue target runs on: the device, a port on it that lives as long as the process
// (no worker to stop), the target's view and the dialogue on both, its image file in a
// temporary folder removed at exit.
template <typename View>
struct DialogueRig {
    FuzzDevice Device;
    FuzzPort* Port = new FuzzPort(Device);
    View TheView;
    TDownloadDialogue Dialogue{TheView};

    DialogueRig() {
        char dir[] = "/tmp/flashmon-fuzz-XXXXXX";
        if (!::mkdtemp(dir)) Fail("no temporary folder");
        static std::string folder;
        folder = dir;
        std::atexit([] { std::filesystem::remove_all(folder); });
        Dialogue.Port = Port;
        Dialogue.HexFileName = folder + "/image.hex";
    }
};

}  // namespace flashmon::fuzz
