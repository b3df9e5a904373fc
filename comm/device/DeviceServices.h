// The serial device services as the port component sees them: one virtual method per
// operation, with the names, arguments and results of the Windows communications functions.
//
// On Windows the platform services forward each call to the function of the same name.
// Elsewhere they are our own emulation over termios (see posix/). Tests hand the component
// a fake that records calls and refuses them on demand.
#pragma once

#include "wintypes.h"

namespace flashmon::device {

class DeviceServices {
public:
    virtual ~DeviceServices() = default;

    // Devices
    virtual HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                               LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                               DWORD flagsAndAttributes, HANDLE templateFile) = 0;
    virtual DWORD GetFileType(HANDLE file) = 0;
    virtual BOOL CloseHandle(HANDLE object) = 0;  // a device or an event

    // Settings
    virtual BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) = 0;
    virtual BOOL GetCommState(HANDLE file, DCB* dcb) = 0;
    virtual BOOL SetCommState(HANDLE file, DCB* dcb) = 0;
    virtual BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) = 0;
    virtual BOOL SetCommMask(HANDLE file, DWORD eventMask) = 0;

    // Events and transfers (overlapped)
    virtual BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) = 0;
    virtual BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read,
                          OVERLAPPED* overlapped) = 0;
    virtual BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
                           OVERLAPPED* overlapped) = 0;
    virtual BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred,
                                     BOOL wait) = 0;

    // Status and lines
    virtual BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat) = 0;
    virtual BOOL GetCommModemStatus(HANDLE file, DWORD* modemStat) = 0;
    virtual BOOL EscapeCommFunction(HANDLE file, DWORD function) = 0;
    virtual BOOL PurgeComm(HANDLE file, DWORD flags) = 0;

    // Event objects (manual or automatic reset)
    virtual HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset,
                                BOOL initialState, LPCSTR name) = 0;
    virtual BOOL SetEvent(HANDLE event) = 0;
    virtual BOOL ResetEvent(HANDLE event) = 0;
    virtual DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) = 0;

    // The code of the last refused call on this thread.
    virtual DWORD GetLastError() = 0;
};

// True for the codes with which calls on an open device handle fail once the device has gone
// away: a USB serial adapter pulled, a board whose USB port re-enumerates on reset, the far end
// of a pseudo-terminal closed. The handle stays useless until it is closed; the device may come
// back under the same name, to be opened anew.
//
// On Windows the drivers of USB serial adapters answer a removed device with one of these (on a
// handle that was open, access denied can only mean that). ERROR_OPERATION_ABORTED is not among
// them: a purge or a close ends a pending call with it too; a removed device gives it to the
// call that was pending and one of these to the next call. Wine answers a serial device whose
// far end hung up (EIO) with ERROR_NOT_READY on reads, writes and status calls. The POSIX
// emulation answers a hang-up (POLLHUP, EIO, ENXIO, end of file) with ERROR_GEN_FAILURE.
constexpr bool IsDeviceGoneError(DWORD code) {
    switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_READY:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
        return true;
    default:
        return false;
    }
}

// The services of the platform this program runs on, network ports (rfc2217://HOST:PORT,
// socket://HOST:PORT) included; one instance for the process. With FLASHMON_TRACE set they
// trace every call to standard error (TracingDeviceServices.h).
DeviceServices& PlatformDeviceServices();

// The platform's own devices alone: the termios emulation, or the Windows API.
DeviceServices& NativeDeviceServices();

// The platform's own devices and the network ports beside them, each handle going to the
// services that made it; never traced.
DeviceServices& RoutedDeviceServices();

}  // namespace flashmon::device
