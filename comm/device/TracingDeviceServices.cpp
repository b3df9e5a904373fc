#include "TracingDeviceServices.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace flashmon::device {

namespace {

bool TraceRequested() {
    const char* v = std::getenv("FLASHMON_TRACE");
    return v && *v && std::strcmp(v, "0") != 0;
}

// Small numbers for the threads in the order they first call, easier to follow than ids.
unsigned ThreadNumber() {
    static std::atomic<unsigned> next{1};
    thread_local const unsigned number = next.fetch_add(1);
    return number;
}

const char* EscapeName(DWORD function) {
    switch (function) {
        case SETXOFF: return "SETXOFF";
        case SETXON: return "SETXON";
        case SETRTS: return "SETRTS";
        case CLRRTS: return "CLRRTS";
        case SETDTR: return "SETDTR";
        case CLRDTR: return "CLRDTR";
        case SETBREAK: return "SETBREAK";
        case CLRBREAK: return "CLRBREAK";
        default: return "?";
    }
}

}  // namespace

#if defined(__GNUC__) && !defined(_WIN32)
#define FLASHMON_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define FLASHMON_PRINTF(fmt, args)
#endif

// One trace line, built in a local buffer and written whole. Writing keeps the caller's
// errno and the system's last error as they were, so tracing changes nothing it reports.
class TracingDeviceServices::Line {
public:
    // Made before the call, written when it has returned: the time is when the call began,
    // and the line ends with how long it took.
    Line(const TracingDeviceServices& owner, const char* op)
        : owner_(owner), begun_(std::chrono::steady_clock::now()) {
        const double t = std::chrono::duration<double>(begun_ - owner.start_).count();
        Add("flashmon trace %10.6f t%u %s(", t, ThreadNumber(), op);
    }

    void Add(const char* fmt, ...) FLASHMON_PRINTF(2, 3) {
        if (used_ >= sizeof text_) return;
        std::va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, fmt, ap);
        va_end(ap);
        if (n > 0) used_ = std::min(sizeof text_ - 1, used_ + static_cast<std::size_t>(n));
    }
    void Handle(HANDLE h) {
        if (h == INVALID_HANDLE_VALUE)
            Add("INVALID_HANDLE_VALUE");
        else
            Add("h=0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
    }
    void Overlapped(const OVERLAPPED* ov) {
        if (ov)
            Add(", ov=0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(ov)));
        else
            Add(", no ov");
    }
    void State(const DCB& d) {
        static const char parity[] = "NOEMS";
        static const char* const stops[] = {"1", "1.5", "2"};
        Add("%lu %u%c%s dtr=%u rts=%u cts-flow=%u dsr-flow=%u xon-out=%u xon-in=%u",
            static_cast<unsigned long>(d.BaudRate), static_cast<unsigned>(d.ByteSize),
            d.Parity < 5 ? parity[d.Parity] : '?', d.StopBits < 3 ? stops[d.StopBits] : "?",
            static_cast<unsigned>(d.fDtrControl), static_cast<unsigned>(d.fRtsControl),
            static_cast<unsigned>(d.fOutxCtsFlow), static_cast<unsigned>(d.fOutxDsrFlow),
            static_cast<unsigned>(d.fOutX), static_cast<unsigned>(d.fInX));
    }
    // Ends the arguments and gives the result; a refusal adds the last error of the call.
    void Result(bool ok, const char* fmt, ...) FLASHMON_PRINTF(3, 4) {
        Add(") = ");
        std::va_list ap;
        va_start(ap, fmt);
        if (used_ < sizeof text_) {
            const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, fmt, ap);
            if (n > 0) used_ = std::min(sizeof text_ - 1, used_ + static_cast<std::size_t>(n));
        }
        va_end(ap);
        if (!ok) Add(" error %lu", static_cast<unsigned long>(owner_.inner_.GetLastError()));
    }
    void Result(BOOL ok) { Result(ok != FALSE, "%s", ok ? "TRUE" : "FALSE"); }

    ~Line() {
        Add(" (%.3f ms)", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun_).count());
        if (used_ == sizeof text_ - 1) text_[used_ - 1] = '\n';
        else text_[used_++] = '\n';
        const int savedErrno = errno;
#ifdef _WIN32
        const DWORD savedError = ::GetLastError();
        [[maybe_unused]] const int n = ::_write(owner_.fd_, text_, static_cast<unsigned>(used_));
        ::SetLastError(savedError);
#else
        [[maybe_unused]] const ssize_t n = ::write(owner_.fd_, text_, used_);
#endif
        errno = savedErrno;
    }

private:
    const TracingDeviceServices& owner_;
    std::chrono::steady_clock::time_point begun_;
    char text_[512];
    std::size_t used_ = 0;
};

TracingDeviceServices::TracingDeviceServices(DeviceServices& inner, int fd)
    : inner_(inner), fd_(fd), start_(std::chrono::steady_clock::now()) {}

HANDLE TracingDeviceServices::CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                          LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                                          DWORD flagsAndAttributes, HANDLE templateFile) {
    Line l(*this, "CreateFileA");
    const HANDLE h = inner_.CreateFileA(fileName, desiredAccess, shareMode, security, creationDisposition,
                                        flagsAndAttributes, templateFile);
    l.Add("\"%s\", access=0x%lX, share=0x%lX, disposition=%lu, flags=0x%lX", fileName ? fileName : "(null)",
          static_cast<unsigned long>(desiredAccess), static_cast<unsigned long>(shareMode),
          static_cast<unsigned long>(creationDisposition), static_cast<unsigned long>(flagsAndAttributes));
    l.Add(") = ");
    l.Handle(h);
    if (h == INVALID_HANDLE_VALUE) l.Add(" error %lu", static_cast<unsigned long>(inner_.GetLastError()));
    return h;
}

DWORD TracingDeviceServices::GetFileType(HANDLE file) {
    Line l(*this, "GetFileType");
    const DWORD type = inner_.GetFileType(file);
    l.Handle(file);
    l.Result(type != FILE_TYPE_UNKNOWN, "%lu", static_cast<unsigned long>(type));
    return type;
}

BOOL TracingDeviceServices::CloseHandle(HANDLE object) {
    Line l(*this, "CloseHandle");
    const BOOL ok = inner_.CloseHandle(object);
    l.Handle(object);
    l.Result(ok);
    return ok;
}

BOOL TracingDeviceServices::SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    Line l(*this, "SetupComm");
    const BOOL ok = inner_.SetupComm(file, inQueue, outQueue);
    l.Handle(file);
    l.Add(", in=%lu, out=%lu", static_cast<unsigned long>(inQueue), static_cast<unsigned long>(outQueue));
    l.Result(ok);
    return ok;
}

BOOL TracingDeviceServices::GetCommState(HANDLE file, DCB* dcb) {
    Line l(*this, "GetCommState");
    const BOOL ok = inner_.GetCommState(file, dcb);
    l.Handle(file);
    l.Result(ok);
    if (ok && dcb) {
        l.Add(": ");
        l.State(*dcb);
    }
    return ok;
}

BOOL TracingDeviceServices::SetCommState(HANDLE file, DCB* dcb) {
    Line l(*this, "SetCommState");
    const BOOL ok = inner_.SetCommState(file, dcb);
    l.Handle(file);
    l.Add(", ");
    if (dcb)
        l.State(*dcb);
    else
        l.Add("no DCB");
    l.Result(ok);
    return ok;
}

BOOL TracingDeviceServices::SetCommTimeouts(HANDLE file, COMMTIMEOUTS* t) {
    Line l(*this, "SetCommTimeouts");
    const BOOL ok = inner_.SetCommTimeouts(file, t);
    l.Handle(file);
    if (t)
        l.Add(", interval=%lu, read=%lu*n+%lu, write=%lu*n+%lu ms", static_cast<unsigned long>(t->ReadIntervalTimeout),
              static_cast<unsigned long>(t->ReadTotalTimeoutMultiplier),
              static_cast<unsigned long>(t->ReadTotalTimeoutConstant),
              static_cast<unsigned long>(t->WriteTotalTimeoutMultiplier),
              static_cast<unsigned long>(t->WriteTotalTimeoutConstant));
    else
        l.Add(", no time-outs");
    l.Result(ok);
    return ok;
}

BOOL TracingDeviceServices::SetCommMask(HANDLE file, DWORD eventMask) {
    Line l(*this, "SetCommMask");
    const BOOL ok = inner_.SetCommMask(file, eventMask);
    l.Handle(file);
    l.Add(", mask=0x%lX", static_cast<unsigned long>(eventMask));
    l.Result(ok);
    return ok;
}

BOOL TracingDeviceServices::WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) {
    Line l(*this, "WaitCommEvent");
    const BOOL ok = inner_.WaitCommEvent(file, eventMask, overlapped);
    l.Handle(file);
    l.Overlapped(overlapped);
    l.Result(ok);
    if (ok && eventMask) l.Add(", events=0x%lX", static_cast<unsigned long>(*eventMask));
    return ok;
}

BOOL TracingDeviceServices::ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
    Line l(*this, "ReadFile");
    const BOOL ok = inner_.ReadFile(file, buffer, toRead, read, overlapped);
    l.Handle(file);
    l.Add(", %lu bytes", static_cast<unsigned long>(toRead));
    l.Overlapped(overlapped);
    l.Result(ok);
    if (ok && read) l.Add(", read %lu", static_cast<unsigned long>(*read));
    return ok;
}

BOOL TracingDeviceServices::WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
                                      OVERLAPPED* overlapped) {
    Line l(*this, "WriteFile");
    const BOOL ok = inner_.WriteFile(file, buffer, toWrite, written, overlapped);
    l.Handle(file);
    l.Add(", %lu bytes", static_cast<unsigned long>(toWrite));
    l.Overlapped(overlapped);
    l.Result(ok);
    if (ok && written) l.Add(", written %lu", static_cast<unsigned long>(*written));
    return ok;
}

BOOL TracingDeviceServices::GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    Line l(*this, "GetOverlappedResult");
    const BOOL ok = inner_.GetOverlappedResult(file, overlapped, transferred, wait);
    l.Handle(file);
    l.Overlapped(overlapped);
    l.Add(", %s", wait ? "wait" : "no wait");
    l.Result(ok);
    if (ok && transferred) l.Add(", transferred %lu", static_cast<unsigned long>(*transferred));
    return ok;
}

BOOL TracingDeviceServices::ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat) {
    Line l(*this, "ClearCommError");
    const BOOL ok = inner_.ClearCommError(file, errors, stat);
    l.Handle(file);
    l.Result(ok);
    if (ok && errors) l.Add(", errors=0x%lX", static_cast<unsigned long>(*errors));
    if (ok && stat)
        l.Add(", in=%lu, out=%lu", static_cast<unsigned long>(stat->cbInQue), static_cast<unsigned long>(stat->cbOutQue));
    return ok;
}

BOOL TracingDeviceServices::GetCommModemStatus(HANDLE file, DWORD* modemStat) {
    Line l(*this, "GetCommModemStatus");
    const BOOL ok = inner_.GetCommModemStatus(file, modemStat);
    l.Handle(file);
    l.Result(ok);
    if (ok && modemStat) l.Add(", status=0x%lX", static_cast<unsigned long>(*modemStat));
    return ok;
}

BOOL TracingDeviceServices::EscapeCommFunction(HANDLE file, DWORD function) {
    Line l(*this, "EscapeCommFunction");
    const BOOL ok = inner_.EscapeCommFunction(file, function);
    l.Handle(file);
    l.Add(", %s (%lu)", EscapeName(function), static_cast<unsigned long>(function));
    l.Result(ok);
    return ok;
}

BOOL TracingDeviceServices::PurgeComm(HANDLE file, DWORD flags) {
    Line l(*this, "PurgeComm");
    const BOOL ok = inner_.PurgeComm(file, flags);
    l.Handle(file);
    l.Add(", flags=0x%lX", static_cast<unsigned long>(flags));
    l.Result(ok);
    return ok;
}

HANDLE TracingDeviceServices::CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                                           LPCSTR name) {
    Line l(*this, "CreateEventA");
    const HANDLE h = inner_.CreateEventA(security, manualReset, initialState, name);
    l.Add("%s, %s", manualReset ? "manual reset" : "auto reset", initialState ? "set" : "clear");
    l.Add(") = ");
    // CreateEvent refuses with a null handle, not with INVALID_HANDLE_VALUE.
    if (h) {
        l.Handle(h);
    } else {
        l.Add("NULL error %lu", static_cast<unsigned long>(inner_.GetLastError()));
    }
    return h;
}

BOOL TracingDeviceServices::SetEvent(HANDLE event) {
    Line l(*this, "SetEvent");
    const BOOL ok = inner_.SetEvent(event);
    l.Handle(event);
    l.Result(ok);
    return ok;
}

BOOL TracingDeviceServices::ResetEvent(HANDLE event) {
    Line l(*this, "ResetEvent");
    const BOOL ok = inner_.ResetEvent(event);
    l.Handle(event);
    l.Result(ok);
    return ok;
}

DWORD TracingDeviceServices::WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    Line l(*this, "WaitForSingleObject");
    const DWORD r = inner_.WaitForSingleObject(object, milliseconds);
    l.Handle(object);
    if (milliseconds == INFINITE)
        l.Add(", INFINITE");
    else
        l.Add(", %lu ms", static_cast<unsigned long>(milliseconds));
    switch (r) {
        case WAIT_OBJECT_0: l.Result(true, "WAIT_OBJECT_0"); break;
        case WAIT_TIMEOUT: l.Result(true, "WAIT_TIMEOUT"); break;
        case WAIT_FAILED: l.Result(false, "WAIT_FAILED"); break;
        default: l.Result(true, "%lu", static_cast<unsigned long>(r)); break;
    }
    return r;
}

DWORD TracingDeviceServices::GetLastError() {
    Line l(*this, "GetLastError");
    const DWORD code = inner_.GetLastError();
    l.Result(true, "%lu", static_cast<unsigned long>(code));
    return code;
}

DeviceServices& PlatformDeviceServices() {
    static DeviceServices& services = [] () -> DeviceServices& {
        if (!TraceRequested()) return RoutedDeviceServices();
        static TracingDeviceServices traced(RoutedDeviceServices());
        return traced;
    }();
    return services;
}

}  // namespace flashmon::device
