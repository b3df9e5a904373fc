// The device services on Windows: each operation is the Windows function of the same name,
// called with the same arguments. Nothing is emulated, translated or remembered here, so the
// component sees exactly what the system reports (results, counts and GetLastError codes).
#include "device/DeviceServices.h"
#include "device/TracingDeviceServices.h"

namespace flashmon::device {
namespace {

// Each method names its function with a leading "::". Inside the class the bare name finds the
// method itself, so a call without "::" would recurse until the stack ran out.
class WinDeviceServices final : public DeviceServices {
public:
    // Failure comes back as INVALID_HANDLE_VALUE, not null, unlike CreateEventA below, which
    // returns null; a caller has to test each handle its own way.
    HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                       LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                       DWORD flagsAndAttributes, HANDLE templateFile) override {
        return ::CreateFileA(fileName, desiredAccess, shareMode, security, creationDisposition,
                             flagsAndAttributes, templateFile);
    }
    DWORD GetFileType(HANDLE file) override { return ::GetFileType(file); }
    BOOL CloseHandle(HANDLE object) override { return ::CloseHandle(object); }

    BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) override {
        return ::SetupComm(file, inQueue, outQueue);
    }
    BOOL GetCommState(HANDLE file, DCB* dcb) override { return ::GetCommState(file, dcb); }
    BOOL SetCommState(HANDLE file, DCB* dcb) override { return ::SetCommState(file, dcb); }
    BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override {
        return ::SetCommTimeouts(file, timeouts);
    }
    BOOL SetCommMask(HANDLE file, DWORD eventMask) override {
        return ::SetCommMask(file, eventMask);
    }

    // With an overlapped record the wait may still be running on return: FALSE, with
    // ERROR_IO_PENDING from GetLastError. The mask, the record and, for transfers, the buffer must
    // then stay alive until the operation completes.
    BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) override {
        return ::WaitCommEvent(file, eventMask, overlapped);
    }
    BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read,
                  OVERLAPPED* overlapped) override {
        return ::ReadFile(file, buffer, toRead, read, overlapped);
    }
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
                   OVERLAPPED* overlapped) override {
        return ::WriteFile(file, buffer, toWrite, written, overlapped);
    }
    // With wait FALSE an unfinished operation gives FALSE and ERROR_IO_INCOMPLETE; with TRUE the
    // call blocks until it is done.
    BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred,
                             BOOL wait) override {
        return ::GetOverlappedResult(file, overlapped, transferred, wait);
    }

    // Reading the error word also clears it, so a caller must keep the bits it still needs.
    BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat) override {
        return ::ClearCommError(file, errors, stat);
    }
    BOOL GetCommModemStatus(HANDLE file, DWORD* modemStat) override {
        return ::GetCommModemStatus(file, modemStat);
    }
    BOOL EscapeCommFunction(HANDLE file, DWORD function) override {
        return ::EscapeCommFunction(file, function);
    }
    BOOL PurgeComm(HANDLE file, DWORD flags) override { return ::PurgeComm(file, flags); }

    HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                        LPCSTR name) override {
        return ::CreateEventA(security, manualReset, initialState, name);
    }
    BOOL SetEvent(HANDLE event) override { return ::SetEvent(event); }
    BOOL ResetEvent(HANDLE event) override { return ::ResetEvent(event); }
    DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) override {
        return ::WaitForSingleObject(object, milliseconds);
    }

    // Windows keeps this code per thread, and later calls may overwrite it. Ask on the thread that
    // saw the failure, before another service call.
    DWORD GetLastError() override { return ::GetLastError(); }
};

}  // namespace

// The object is built on the first call, and later calls return the same one. It has no fields, so
// callers share no state through it.
DeviceServices& NativeDeviceServices() {
    static WinDeviceServices services;
    return services;
}

}  // namespace flashmon::device
