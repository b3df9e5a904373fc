// The device services off Windows: each operation finds the object behind its handle in
// the handle table and hands the call to it.
#include <memory>

#include "EventObject.h"
#include "HandleTable.h"
#include "ErrorCodes.h"
#include "SerialDevice.h"
#include "device/DeviceServices.h"
#include "device/PortName.h"
#include "device/TracingDeviceServices.h"

namespace flashmon::device {

namespace {

using posix::EventObject;
using posix::Handles;
using posix::SerialDevice;

// The shared pointer keeps the device alive until op returns, even if another thread closes the
// handle meanwhile. A handle that is unknown or belongs to an event gives ERROR_INVALID_HANDLE;
// otherwise the result is op's own, and so is the last error it sets.
template <class Op>
BOOL OnDevice(HANDLE handle, Op op) {
    std::shared_ptr<SerialDevice> device = Handles().FindAs<SerialDevice>(handle);
    if (!device) return Fail(ERROR_INVALID_HANDLE);
    return op(*device);
}

// As OnDevice, but op's result is dropped: once the event is found the call reports TRUE.
template <class Op>
BOOL OnEvent(HANDLE handle, Op op) {
    std::shared_ptr<EventObject> event = Handles().FindAs<EventObject>(handle);
    if (!event) return Fail(ERROR_INVALID_HANDLE);
    op(*event);
    return TRUE;
}

// Holds no state of its own: what must last between calls lives in the handle table and the
// objects in it.
class PosixDeviceServices final : public DeviceServices {
public:
    // The access, sharing, disposition and flag arguments are ignored, since SerialDevice::Open
    // opens for reading and writing, exclusively and non-blocking. Failure is
    // INVALID_HANDLE_VALUE, not null, with the reason in the last error.
    HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override {
        if (!fileName) {
            Fail(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        DWORD error = ERROR_SUCCESS;
        std::shared_ptr<SerialDevice> device = SerialDevice::Open(ResolvePortName(fileName).target, error);
        if (!device) {
            Fail(error);
            return INVALID_HANDLE_VALUE;
        }
        return Handles().Add(std::move(device));
    }

    // FILE_TYPE_UNKNOWN has three sources: a bad handle, a failed fstat, and a file of some other
    // kind such as a block device. The last of these leaves the last error as it was.
    DWORD GetFileType(HANDLE file) override {
        std::shared_ptr<SerialDevice> device = Handles().FindAs<SerialDevice>(file);
        if (!device) {
            Fail(ERROR_INVALID_HANDLE);
            return FILE_TYPE_UNKNOWN;
        }
        return device->FileType();
    }

    // The handle leaves the table before the object is closed, so later calls can't find it and a
    // second close fails. For a device, Close ends the monitor thread; the descriptor is closed by
    // the destructor, once the last call still using the device lets go.
    BOOL CloseHandle(HANDLE object) override {
        std::shared_ptr<posix::KernelObject> found = Handles().Remove(object);
        if (!found) return Fail(ERROR_INVALID_HANDLE);
        found->Close();
        return TRUE;
    }

    BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Port().Setup(inQueue, outQueue); });
    }
    BOOL GetCommState(HANDLE file, DCB* dcb) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Port().GetState(dcb); });
    }
    BOOL SetCommState(HANDLE file, DCB* dcb) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Port().SetState(dcb); });
    }
    BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Port().SetTimeouts(timeouts); });
    }
    BOOL SetCommMask(HANDLE file, DWORD eventMask) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Port().SetMask(eventMask); });
    }
    // The one operation here that can stay pending: the monitor thread's events complete it later.
    BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Port().WaitEvent(eventMask, overlapped); });
    }
    BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Port().Read(buffer, toRead, read, overlapped); });
    }
    // Goes to the device and not the port, because a write also waits for the driver's output to
    // drain, one write at a time.
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
                   OVERLAPPED* overlapped) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Write(buffer, toWrite, written, overlapped); });
    }
    BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Port().OverlappedResult(overlapped, transferred, wait); });
    }
    BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Port().ClearError(errors, stat); });
    }
    BOOL GetCommModemStatus(HANDLE file, DWORD* modemStat) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.ModemStatus(modemStat); });
    }
    BOOL EscapeCommFunction(HANDLE file, DWORD function) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Escape(function); });
    }
    BOOL PurgeComm(HANDLE file, DWORD flags) override {
        return OnDevice(file, [&](SerialDevice& d) { return d.Port().Purge(flags); });
    }

    // The name is ignored, so two calls with the same name give two separate events. Any non-zero
    // BOOL counts as true.
    HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) override {
        return Handles().Add(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
    }
    BOOL SetEvent(HANDLE event) override {
        return OnEvent(event, [](EventObject& e) { e.Set(); });
    }
    BOOL ResetEvent(HANDLE event) override {
        return OnEvent(event, [](EventObject& e) { e.Reset(); });
    }
    // Only events can be waited for; a device handle gives WAIT_FAILED.
    DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) override {
        std::shared_ptr<EventObject> event = Handles().FindAs<EventObject>(object);
        if (!event) {
            Fail(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        return event->Wait(milliseconds);
    }

    DWORD GetLastError() override { return LastErrorCode(); }
};

}  // namespace

// Built on the first call, which C++ makes safe between threads, and shared by all callers.
DeviceServices& NativeDeviceServices() {
    static PosixDeviceServices services;
    return services;
}

}  // namespace flashmon::device
