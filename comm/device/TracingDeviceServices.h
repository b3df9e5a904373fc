// A trace of the device calls, for a bug report about a strange device or adapter: services
// that pass every call on to the back end's own and write one line per call (operation,
// arguments, result, and the error code of a refusal) to a file descriptor, standard error
// by default.
//
// PlatformDeviceServices() hands out the traced services when FLASHMON_TRACE is set to
// anything but "" or "0" as the process starts using them, else the back end's own: the
// variable is read once, and no trace costs nothing.
#pragma once

#include <chrono>

#include "DeviceServices.h"

namespace flashmon::device {

// The back end's own services (Windows API or the termios emulation), never traced.
DeviceServices& NativeDeviceServices();

class TracingDeviceServices final : public DeviceServices {
public:
    // Calls go to `inner`; each line is written with one write() to `fd`, so lines from
    // several threads do not interleave.
    explicit TracingDeviceServices(DeviceServices& inner, int fd = 2);

    HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                       DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) override;
    DWORD GetFileType(HANDLE file) override;
    BOOL CloseHandle(HANDLE object) override;

    BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) override;
    BOOL GetCommState(HANDLE file, DCB* dcb) override;
    BOOL SetCommState(HANDLE file, DCB* dcb) override;
    BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override;
    BOOL SetCommMask(HANDLE file, DWORD eventMask) override;

    BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) override;
    BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) override;
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
                   OVERLAPPED* overlapped) override;
    BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override;

    BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat) override;
    BOOL GetCommModemStatus(HANDLE file, DWORD* modemStat) override;
    BOOL EscapeCommFunction(HANDLE file, DWORD function) override;
    BOOL PurgeComm(HANDLE file, DWORD flags) override;

    HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                        LPCSTR name) override;
    BOOL SetEvent(HANDLE event) override;
    BOOL ResetEvent(HANDLE event) override;
    DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) override;

    DWORD GetLastError() override;

private:
    class Line;
    // A call of the common shape, op(handle, ...) -> BOOL, traced: Args adds the arguments
    // after the handle, Out what the call gave back once it has succeeded.
    template <typename Call, typename Args, typename Out>
    BOOL Traced(const char* op, HANDLE handle, Call call, Args args, Out out);

    DeviceServices& inner_;
    int fd_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace flashmon::device
