// A fake serial device for the port component's tests: records every call with its arguments
// and the thread that made it, refuses any operation on demand with a given error code, and
// plays a device whose waits complete when a test raises an event.
//
// Plain C++ (no POSIX), so the same tests run on Windows.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Until.h"
#include "device/DeviceServices.h"

namespace flashmon::testing {

struct FakeCall {
    std::string Name;
    std::vector<std::uintptr_t> Args;  // handles and numbers, in the operation's order
    std::thread::id Thread;
    std::optional<DCB> Dcb;                // SetCommState: the block written
    std::optional<COMMTIMEOUTS> Timeouts;  // SetCommTimeouts: the record given
};

// One answer of GetOverlappedResult.
struct FakeCompletion {
    BOOL Result;
    DWORD Error;  // when Result is FALSE
    DWORD Count;
};

// How the next ReadFile or WriteFile behaves.
struct FakeTransfer {
    BOOL Result = TRUE;  // FALSE: refused (Error) or started (Error 997)
    DWORD Error = 0;
    DWORD Count = 0;  // done at once: the count reported
    std::vector<FakeCompletion> Completions;  // started: what the completion calls answer
};

class FakeDevice : public device::DeviceServices {
public:
    static inline HANDLE const Device = reinterpret_cast<HANDLE>(std::uintptr_t{0x1000});

    // ---- Set-up (before the component uses the device) ------------------------------------
    DWORD FileType = FILE_TYPE_CHAR;
    bool DeviceExists = true;
    DCB DeviceDcb = [] {
        DCB d{};
        d.DCBlength = sizeof(DCB);
        d.BaudRate = 1200;
        d.fBinary = 1;
        d.fOutX = 1;
        d.fDtrControl = DTR_CONTROL_ENABLE;
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
        d.fAbortOnError = 1;
        d.ByteSize = 7;
        return d;
    }();
    DWORD ModemStatus = 0;
    DWORD ErrorWord = 0;
    COMSTAT Stat{};
    FakeTransfer NextWrite, NextRead;
    std::string ReadData;  // copied into the buffer of a read done at once

    // Refuse every call of Operation (or the next Times calls) with Error as the last error.
    void Refuse(const std::string& Operation, DWORD Error, int Times = -1) {
        std::lock_guard lock(FMutex);
        FRefusals[Operation] = {Error, Times};
    }

    // Make every call of Operation raise, as a failing service would (the worker's body then
    // ends by an exception).
    void Throw(const std::string& Operation) {
        std::lock_guard lock(FMutex);
        FThrows.push_back(Operation);
    }

    // A device event: completes the outstanding wait, or is reported by the next wait. Bits
    // outside the device's current mask are not reported, as on a real device.
    void RaiseEvent(DWORD Mask) {
        std::lock_guard lock(FMutex);
        Mask &= FCommMask;
        if (Mask == 0) return;
        if (FPendingMask) CompleteWait(Mask);
        else FEventsQueued.push_back(Mask);
    }

    // The outstanding wait ends with Error (its event signalled, GetOverlappedResult failing
    // with Error), as a driver ends it when the device is removed or the wait is aborted.
    // With Sticky, every later wait is refused with Error too: the device stays gone.
    void FailWait(DWORD Error, bool Sticky) {
        std::lock_guard lock(FMutex);
        if (Sticky) FRefusals["WaitCommEvent"] = {Error, -1};
        if (FPendingMask) CompleteWait(0, Error);
    }

    // ---- Inspection ---------------------------------------------------------------------
    std::vector<FakeCall> Calls() const {
        std::lock_guard lock(FMutex);
        return FCalls;
    }
    std::vector<FakeCall> CallsNamed(const std::string& Name) const {
        std::vector<FakeCall> out;
        for (auto& c : Calls())
            if (c.Name == Name) out.push_back(c);
        return out;
    }
    // Names of the calls made by one thread, in order.
    std::vector<std::string> NamesOn(std::thread::id Thread) const {
        std::vector<std::string> out;
        for (auto& c : Calls())
            if (c.Thread == Thread) out.push_back(c.Name);
        return out;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (auto& c : Calls()) out.push_back(c.Name);
        return out;
    }
    void ClearCalls() {
        std::lock_guard lock(FMutex);
        FCalls.clear();
    }
    bool DeviceOpen() const {
        std::lock_guard lock(FMutex);
        return FDeviceOpen;
    }
    bool WaitPending() const {
        std::lock_guard lock(FMutex);
        return FPendingMask != nullptr;
    }
    // Polls until P holds (P may call the inspection methods).
    template <typename Pred>
    bool WaitUntil(Pred P, std::chrono::milliseconds Timeout = std::chrono::seconds(5)) {
        return flashmon::test::SleepUntil(P, Timeout);
    }
    int OpenEvents() const {
        std::lock_guard lock(FMutex);
        return static_cast<int>(FEvents.size());
    }

    // ---- Devices -----------------------------------------------------------------------
    HANDLE CreateFileA(LPCSTR fileName, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                       DWORD disposition, DWORD flags, HANDLE tmpl) override {
        std::lock_guard lock(FMutex);
        Record("CreateFileA", {Num(fileName ? std::strlen(fileName) : 0), access, share, Num(sa),
                               disposition, flags, Num(tmpl)});
        FOpenedNames.push_back(fileName ? fileName : "");
        if (Refused("CreateFileA")) return INVALID_HANDLE_VALUE;
        if (!DeviceExists || FDeviceOpen) {
            SetError(DeviceExists ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        FDeviceOpen = true;
        FCommMask = 0;
        FEventsQueued.clear();
        return Device;
    }
    std::vector<std::string> OpenedNames() const {
        std::lock_guard lock(FMutex);
        return FOpenedNames;
    }
    DWORD GetFileType(HANDLE h) override {
        std::lock_guard lock(FMutex);
        Record("GetFileType", {Num(h)});
        return FileType;
    }
    BOOL CloseHandle(HANDLE h) override {
        std::lock_guard lock(FMutex);
        Record("CloseHandle", {Num(h)});
        if (h == Device && FDeviceOpen) {
            FDeviceOpen = false;
            if (FPendingMask) CompleteWait(0);
            return TRUE;
        }
        if (FEvents.erase(h)) return TRUE;
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    // ---- Settings ----------------------------------------------------------------------
    BOOL SetupComm(HANDLE h, DWORD in, DWORD out) override {
        std::lock_guard lock(FMutex);
        Record("SetupComm", {Num(h), in, out});
        return DeviceCall("SetupComm", h);
    }
    BOOL GetCommState(HANDLE h, DCB* dcb) override {
        std::lock_guard lock(FMutex);
        Record("GetCommState", {Num(h)});
        if (!DeviceCall("GetCommState", h)) return FALSE;
        *dcb = DeviceDcb;
        return TRUE;
    }
    BOOL SetCommState(HANDLE h, DCB* dcb) override {
        std::lock_guard lock(FMutex);
        Record("SetCommState", {Num(h)}).Dcb = *dcb;
        if (!DeviceCall("SetCommState", h)) return FALSE;
        DeviceDcb = *dcb;
        return TRUE;
    }
    BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override {
        std::lock_guard lock(FMutex);
        Record("SetCommTimeouts", {Num(h)}).Timeouts = *t;
        return DeviceCall("SetCommTimeouts", h);
    }
    BOOL SetCommMask(HANDLE h, DWORD mask) override {
        std::lock_guard lock(FMutex);
        Record("SetCommMask", {Num(h), mask});
        if (!DeviceCall("SetCommMask", h)) return FALSE;
        FCommMask = mask;
        if (FPendingMask) CompleteWait(0);  // a new mask ends the outstanding wait
        return TRUE;
    }

    // ---- Events and transfers ----------------------------------------------------------
    BOOL WaitCommEvent(HANDLE h, DWORD* mask, OVERLAPPED* ov) override {
        std::lock_guard lock(FMutex);
        Record("WaitCommEvent", {Num(h)});
        if (!DeviceCall("WaitCommEvent", h)) return FALSE;
        if (!FEventsQueued.empty()) {
            *mask = FEventsQueued.front();
            FEventsQueued.pop_front();
            return TRUE;
        }
        FPendingMask = mask;
        FPendingEvent = ov->hEvent;
        FWaitOv = ov;
        FWaitError = ERROR_IO_INCOMPLETE;
        SetError(ERROR_IO_PENDING);
        return FALSE;
    }
    BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* ov) override {
        std::lock_guard lock(FMutex);
        Record("ReadFile", {Num(h), toRead, Num(ov)});
        if (!DeviceCall("ReadFile", h)) return FALSE;
        FReadCompletions = NextRead.Completions;
        FReadOv = ov;
        if (!NextRead.Result) {
            SetError(NextRead.Error);
            return FALSE;
        }
        std::size_t n = std::min<std::size_t>({NextRead.Count, toRead, ReadData.size()});
        std::memcpy(buffer, ReadData.data(), n);
        *read = NextRead.Count;
        return TRUE;
    }
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written,
                   OVERLAPPED* ov) override {
        std::lock_guard lock(FMutex);
        Record("WriteFile", {Num(h), toWrite, Num(ov)});
        Written.append(static_cast<const char*>(buffer), toWrite);
        if (!DeviceCall("WriteFile", h)) return FALSE;
        FWriteCompletions = NextWrite.Completions;
        FWriteOv = ov;
        if (!NextWrite.Result) {
            SetError(NextWrite.Error);
            return FALSE;
        }
        *written = NextWrite.Count;
        return TRUE;
    }
    std::string Written;
    BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* ov, DWORD* transferred, BOOL wait) override {
        std::lock_guard lock(FMutex);
        Record("GetOverlappedResult", {Num(h), Num(ov), static_cast<std::uintptr_t>(wait)});
        if (ov == FWaitOv && ov != FReadOv && ov != FWriteOv) {
            *transferred = 0;
            if (FWaitError == ERROR_SUCCESS) return TRUE;
            SetError(FWaitError);
            return FALSE;
        }
        auto& script = ov == FReadOv ? FReadCompletions : FWriteCompletions;
        if (script.empty()) {
            SetError(ERROR_GEN_FAILURE);
            return FALSE;
        }
        FakeCompletion c = script.front();
        script.erase(script.begin());
        *transferred = c.Count;
        if (!c.Result) SetError(c.Error);
        return c.Result;
    }

    // ---- Status and lines --------------------------------------------------------------
    BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) override {
        std::lock_guard lock(FMutex);
        Record("ClearCommError", {Num(h)});
        if (!DeviceCall("ClearCommError", h)) return FALSE;
        if (errors) *errors = ErrorWord;
        if (stat) *stat = Stat;
        return TRUE;
    }
    BOOL GetCommModemStatus(HANDLE h, DWORD* status) override {
        std::lock_guard lock(FMutex);
        Record("GetCommModemStatus", {Num(h)});
        if (!DeviceCall("GetCommModemStatus", h)) return FALSE;
        *status = ModemStatus;
        return TRUE;
    }
    BOOL EscapeCommFunction(HANDLE h, DWORD function) override {
        std::lock_guard lock(FMutex);
        Record("EscapeCommFunction", {Num(h), function});
        return DeviceCall("EscapeCommFunction", h);
    }
    BOOL PurgeComm(HANDLE h, DWORD flags) override {
        std::lock_guard lock(FMutex);
        Record("PurgeComm", {Num(h), flags});
        return DeviceCall("PurgeComm", h);
    }

    // ---- Event objects -----------------------------------------------------------------
    HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name) override {
        std::lock_guard lock(FMutex);
        Record("CreateEventA", {Num(sa), static_cast<std::uintptr_t>(manual),
                                static_cast<std::uintptr_t>(initial), Num(name)});
        HANDLE h = reinterpret_cast<HANDLE>(std::uintptr_t{0x2000} + ++FEventCounter);
        FEvents[h] = initial != FALSE;
        return h;
    }
    BOOL SetEvent(HANDLE h) override {
        std::lock_guard lock(FMutex);
        Record("SetEvent", {Num(h)});
        return Signal(h, true);
    }
    BOOL ResetEvent(HANDLE h) override {
        std::lock_guard lock(FMutex);
        Record("ResetEvent", {Num(h)});
        return Signal(h, false);
    }
    DWORD WaitForSingleObject(HANDLE h, DWORD ms) override {
        std::unique_lock lock(FMutex);
        Record("WaitForSingleObject", {Num(h), ms});
        auto ready = [&] { return !FEvents.count(h) || FEvents[h]; };
        if (ms == INFINITE) FChanged.wait(lock, ready);
        else if (!FChanged.wait_for(lock, std::chrono::milliseconds(ms), ready)) return WAIT_TIMEOUT;
        return FEvents.count(h) ? WAIT_OBJECT_0 : WAIT_FAILED;
    }

    DWORD GetLastError() override {
        std::lock_guard lock(FMutex);
        return FLastError[std::this_thread::get_id()];
    }

private:
    static std::uintptr_t Num(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
    static std::uintptr_t Num(std::size_t n) { return n; }

    FakeCall& Record(const char* Name, std::vector<std::uintptr_t> Args) {
        FCalls.push_back({Name, std::move(Args), std::this_thread::get_id(), {}, {}});
        FChanged.notify_all();
        return FCalls.back();
    }
    void SetError(DWORD e) { FLastError[std::this_thread::get_id()] = e; }
    bool Refused(const std::string& Op) {
        auto it = FRefusals.find(Op);
        if (it == FRefusals.end() || it->second.second == 0) return false;
        if (it->second.second > 0) --it->second.second;
        SetError(it->second.first);
        return true;
    }
    // The common checks of an operation on the device handle.
    bool DeviceCall(const std::string& Op, HANDLE h) {
        if (std::find(FThrows.begin(), FThrows.end(), Op) != FThrows.end())
            throw std::runtime_error(Op + " failed");
        if (Refused(Op)) return false;
        if (h != Device || !FDeviceOpen) {
            SetError(ERROR_INVALID_HANDLE);
            return false;
        }
        return true;
    }
    BOOL Signal(HANDLE h, bool On) {
        auto it = FEvents.find(h);
        if (it == FEvents.end()) {
            SetError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        it->second = On;
        FChanged.notify_all();
        return TRUE;
    }
    void CompleteWait(DWORD Mask, DWORD Error = ERROR_SUCCESS) {
        *FPendingMask = Mask;
        FPendingMask = nullptr;
        FWaitError = Error;
        Signal(FPendingEvent, true);
    }

    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<FakeCall> FCalls;
    std::map<std::string, std::pair<DWORD, int>> FRefusals;
    std::vector<std::string> FThrows;
    std::map<std::thread::id, DWORD> FLastError;
    std::map<HANDLE, bool> FEvents;
    std::uintptr_t FEventCounter = 0;
    std::vector<std::string> FOpenedNames;
    bool FDeviceOpen = false;
    DWORD FCommMask = 0;
    std::deque<DWORD> FEventsQueued;
    DWORD* FPendingMask = nullptr;
    HANDLE FPendingEvent = nullptr;
    OVERLAPPED* FWaitOv = nullptr;  // the record of the last wait that went pending
    DWORD FWaitError = ERROR_SUCCESS;
    std::vector<FakeCompletion> FReadCompletions, FWriteCompletions;
    OVERLAPPED* FReadOv = nullptr;
    OVERLAPPED* FWriteOv = nullptr;
};

}  // namespace flashmon::testing
