// The device services the component gets by default (traced or not): the platform's own (termios emulation or
// the Windows API) for device names, and the network ports (rfc2217://, socket://) beside them.
// Each handle goes back to the services that made it. A network port's handle is an event object
// of the platform's own, held for as long as the port is open, so no platform handle can ever
// have the same value; the overlapped records' events are the platform's as well, and the
// network ports signal them through the platform's services.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "device/DeviceServices.h"
#include "device/OpenDiagnosis.h"
#include "device/PortName.h"
#include "net/NetDevice.h"

namespace flashmon::device {

namespace {

// Tells GetLastError which side answered this thread's latest call: true for a network port, false
// for the platform. It is per thread because last-error codes are, so a failure on one thread
// cannot redirect another thread's question.
thread_local bool lastCallWasNet = false;

using net::NetDevice;

// Sorts calls on open handles by looking them up in net_: a match goes to that network port, and
// everything else, unknown handles included, goes to native_, which then answers for it. Net()
// does the lookup and picks the error source in one step, so a new device call has to go through
// it too.
class RoutingDeviceServices final : public DeviceServices {
public:
    explicit RoutingDeviceServices(DeviceServices& native) : native_(native) {}

    HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                       DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) override {
        const std::optional<PortTarget> port = fileName ? std::optional(ResolvePortName(fileName)) : std::nullopt;
        // Set before Open runs, so that when Open returns nothing, GetLastError already reads the
        // network side's code.
        lastCallWasNet = port && port->kind == PortTarget::Kind::Network;
        if (!lastCallWasNet) {
            return native_.CreateFileA(fileName, desiredAccess, shareMode, security, creationDisposition,
                                       flagsAndAttributes, templateFile);
        }
        std::shared_ptr<NetDevice> device = NetDevice::Open(port->target, native_);
        if (!device) return INVALID_HANDLE_VALUE;
        // A manual-reset, unsignalled, unnamed event. Its handle value is what the caller gets and
        // the key under which net_ finds the port again.
        const HANDLE token = native_.CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (token == nullptr || token == INVALID_HANDLE_VALUE) {
            // The port is not in net_ yet, so no later CloseHandle could reach it; it has to be
            // closed here.
            device->Close();
            lastCallWasNet = false;  // the platform's code tells why
            return INVALID_HANDLE_VALUE;
        }
        std::lock_guard lock(mutex_);
        net_.emplace(token, std::move(device));
        // Updated under the same lock as net_, here and in CloseHandle, so the count matches the
        // table whenever the mutex is free.
        netCount_ = net_.size();
        return token;
    }

    DWORD GetFileType(HANDLE file) override {
        if (Net(file)) return FILE_TYPE_CHAR;
        return native_.GetFileType(file);
    }

    // Takes the port out of net_ first, so new calls no longer find it, then closes it with mutex_
    // released, so a slow close does not hold up calls on other ports. A call already running on
    // another thread holds its own shared_ptr, which keeps the object alive. The token is closed
    // last: until then the platform cannot hand out the same value for something else.
    BOOL CloseHandle(HANDLE object) override {
        std::shared_ptr<NetDevice> device;
        if (netCount_ != 0) {
            std::lock_guard lock(mutex_);
            if (auto it = net_.find(object); it != net_.end()) {
                device = std::move(it->second);
                net_.erase(it);
                netCount_ = net_.size();
            }
        }
        // The result comes from the platform's CloseHandle below, for network ports too, so the
        // error code must come from there as well.
        lastCallWasNet = false;
        if (device) device->Close();
        return native_.CloseHandle(object);
    }

    BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) override {
        if (auto d = Net(file)) return d->Port().Setup(inQueue, outQueue);
        return native_.SetupComm(file, inQueue, outQueue);
    }
    BOOL GetCommState(HANDLE file, DCB* dcb) override {
        if (auto d = Net(file)) return d->Port().GetState(dcb);
        return native_.GetCommState(file, dcb);
    }
    BOOL SetCommState(HANDLE file, DCB* dcb) override {
        if (auto d = Net(file)) return d->SetState(dcb);
        return native_.SetCommState(file, dcb);
    }
    BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override {
        if (auto d = Net(file)) return d->Port().SetTimeouts(timeouts);
        return native_.SetCommTimeouts(file, timeouts);
    }
    BOOL SetCommMask(HANDLE file, DWORD eventMask) override {
        if (auto d = Net(file)) return d->Port().SetMask(eventMask);
        return native_.SetCommMask(file, eventMask);
    }
    BOOL WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) override {
        if (auto d = Net(file)) return d->Port().WaitEvent(eventMask, overlapped);
        return native_.WaitCommEvent(file, eventMask, overlapped);
    }
    BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) override {
        if (auto d = Net(file)) return d->Port().Read(buffer, toRead, read, overlapped);
        return native_.ReadFile(file, buffer, toRead, read, overlapped);
    }
    BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) override {
        if (auto d = Net(file)) return d->Write(buffer, toWrite, written, overlapped);
        return native_.WriteFile(file, buffer, toWrite, written, overlapped);
    }
    BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override {
        if (auto d = Net(file)) return d->Port().OverlappedResult(overlapped, transferred, wait);
        return native_.GetOverlappedResult(file, overlapped, transferred, wait);
    }
    BOOL ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat) override {
        if (auto d = Net(file)) return d->Port().ClearError(errors, stat);
        return native_.ClearCommError(file, errors, stat);
    }
    BOOL GetCommModemStatus(HANDLE file, DWORD* modemStat) override {
        if (auto d = Net(file)) return d->ModemStatus(modemStat);
        return native_.GetCommModemStatus(file, modemStat);
    }
    BOOL EscapeCommFunction(HANDLE file, DWORD function) override {
        if (auto d = Net(file)) return d->Escape(function);
        return native_.EscapeCommFunction(file, function);
    }
    BOOL PurgeComm(HANDLE file, DWORD flags) override {
        if (auto d = Net(file)) return d->Port().Purge(flags);
        return native_.PurgeComm(file, flags);
    }

    HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name) override {
        // Event calls go to the platform whatever the event is used for, so they clear the flag: a
        // failure here must not be answered with an older network error.
        lastCallWasNet = false;
        return native_.CreateEventA(security, manualReset, initialState, name);
    }
    BOOL SetEvent(HANDLE event) override {
        lastCallWasNet = false;
        return native_.SetEvent(event);
    }
    BOOL ResetEvent(HANDLE event) override {
        lastCallWasNet = false;
        return native_.ResetEvent(event);
    }
    DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) override {
        lastCallWasNet = false;
        return native_.WaitForSingleObject(object, milliseconds);
    }

    // Only reads the flag, so asking twice gives the same source. Ask before the next call on this
    // thread: after a failed network ReadFile, a SetEvent in between switches the answer to the
    // platform's code.
    DWORD GetLastError() override { return lastCallWasNet ? LastErrorCode() : native_.GetLastError(); }

private:
    // The network port behind handle (and the last error to come from it), or nothing.
    std::shared_ptr<NetDevice> Net(HANDLE handle) {
        std::shared_ptr<NetDevice> device;
        // With no network port open the lookup is skipped, and plain serial traffic does not take
        // the mutex.
        if (netCount_ != 0) {
            std::lock_guard lock(mutex_);
            if (auto it = net_.find(handle); it != net_.end()) device = it->second;
        }
        lastCallWasNet = device != nullptr;
        return device;
    }

    DeviceServices& native_;
    std::mutex mutex_;
    std::unordered_map<HANDLE, std::shared_ptr<NetDevice>> net_;
    std::atomic<std::size_t> netCount_ {0};
};

}  // namespace

DeviceServices& RoutedDeviceServices() {
    static RoutingDeviceServices services(NativeDeviceServices());
    return services;
}

std::string ExplainOpenFailure(std::string_view Name) {
    const PortTarget port = ResolvePortName(Name);
    if (port.kind != PortTarget::Kind::Network) return ExplainNativeOpenFailure(Name);
    const std::string& url = port.target;
    const std::string shown =
        port.source == PortTarget::Source::AsGiven ? std::string(Name) : std::string(Name) + " (mapped to " + url + ")";
    const std::string& reason = LastOpenFailure().reason;
    // A reason that begins with the URL gets the caller's name in its place: for URL U, "U:
    // refused" becomes "NAME (mapped to U): refused". The 0 limits rfind to the first position, so
    // this tests for a prefix only.
    if (reason.rfind(url, 0) == 0) return shown + reason.substr(url.size());
    if (!reason.empty()) return reason;
    return shown + " could not be opened.";
}

}  // namespace flashmon::device
