/*
 * Passes each device call on to an inner DeviceServices and writes one text line per call to a
 * file descriptor: arguments, result, the error code of a refusal and the time taken. The BOOL
 * calls go through Traced, which takes the call, a printer for its arguments and a printer for
 * what it gave back; the calls with other results build their Line themselves. A Line starts its
 * clock before the inner call, collects text after it and writes itself out in its destructor, so
 * lines appear in the order in which calls end. PlatformDeviceServices chooses once between this
 * wrapper and the plain services.
 */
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

// Unset, empty or exactly "0" leaves tracing off; any other value, even "00" or "no", turns it on.
bool TraceRequested() {
    const char* v = std::getenv("FLASHMON_TRACE");
    return v && *v && std::strcmp(v, "0") != 0;
}

// Small numbers for the threads in the order they first call, easier to follow than ids.
unsigned ThreadNumber() {
    static std::atomic<unsigned> next{1};
    // fetch_add returns the value before the addition, so the first thread gets 1 and the next 2.
    // The number is taken once per thread and is not given out again when the thread ends.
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
        // The caller prints the number beside the name, so an unlisted function can still be
        // identified.
        default: return "?";
    }
}

}  // namespace

#if defined(__GNUC__) && !defined(_WIN32)
// The positions count the implicit this as argument 1. That is why Add, whose format is its first
// written parameter, says (2, 3), and Result, with ok before the format, says (3, 4).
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
        // Seconds since the tracer was made, not since the previous line. With several threads
        // these times can run backwards down the log, because a long call is written after shorter
        // ones that began later.
        const double t = std::chrono::duration<double>(begun_ - owner.start_).count();
        Add("flashmon trace %10.6f t%u %s(", t, ThreadNumber(), op);
    }

    void Add(const char* fmt, ...) FLASHMON_PRINTF(2, 3) {
        // Keeps the unsigned subtraction below from wrapping round to a huge size.
        if (used_ >= sizeof text_) return;
        std::va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the text wanted, not what fitted, so the sum is capped at
        // 511, the index of the terminating null. With used_ at 500 and a text of 40, used_
        // becomes 511 and the rest of the text is lost; later additions then add nothing.
        if (n > 0) used_ = std::min(sizeof text_ - 1, used_ + static_cast<std::size_t>(n));
    }
    void Handle(HANDLE h) {
        if (h == INVALID_HANDLE_VALUE)
            Add("INVALID_HANDLE_VALUE");
        else
            Add("h=0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
    }
    // An argument: a count of bytes.
    void Bytes(DWORD n) { Add(", %lu bytes", static_cast<unsigned long>(n)); }
    // An argument or a value given back: a number, or bits.
    void Number(const char* name, DWORD v) { Add(", %s=%lu", name, static_cast<unsigned long>(v)); }
    void Bits(const char* name, DWORD v) { Add(", %s=0x%lX", name, static_cast<unsigned long>(v)); }
    // What a transfer moved ("read", "written", "transferred"); nothing when not asked for.
    void Moved(const char* what, const DWORD* n) {
        if (n) Add(", %s %lu", what, static_cast<unsigned long>(*n));
    }
    // Prints the address only and does not look into the record, which may still belong to a
    // pending transfer. The same address in a later GetOverlappedResult line ties the two
    // together.
    void Overlapped(const OVERLAPPED* ov) {
        if (ov)
            Add(", ov=0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(ov)));
        else
            Add(", no ov");
    }
    // Gives the usual short form: BaudRate 115200, ByteSize 8, Parity 0 and StopBits 0 print as
    // "115200 8N1". Parity and StopBits index the tables, so the range checks below keep a block
    // with odd values from reading past their ends and print "?" instead.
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
        // Add takes an ellipsis and cannot be handed a va_list, so its formatting and its cap are
        // repeated here. va_start and va_end stand outside the test so that they stay paired when
        // the buffer is full.
        va_start(ap, fmt);
        if (used_ < sizeof text_) {
            const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, fmt, ap);
            if (n > 0) used_ = std::min(sizeof text_ - 1, used_ + static_cast<std::size_t>(n));
        }
        va_end(ap);
        // Asks the inner services directly: going through the traced GetLastError would put a
        // second line into the log.
        if (!ok) Add(" error %lu", static_cast<unsigned long>(owner_.inner_.GetLastError()));
    }
    void Result(BOOL ok) { Result(ok != FALSE, "%s", ok ? "TRUE" : "FALSE"); }

    // Runs when the traced method returns, after its result has been fixed. The duration is taken
    // before the write, so it leaves out the cost of the output but includes the formatting of the
    // arguments. A call that never returns leaves no line.
    ~Line() {
        Add(" (%.3f ms)", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun_).count());
        // A full buffer gives up its last character for the newline: at 511 the newline goes to
        // index 510 and 511 bytes are written. Otherwise it replaces the terminating null, so
        // used_ at 100 writes 101 bytes. write takes a length and needs no null.
        if (used_ == sizeof text_ - 1) text_[used_ - 1] = '\n';
        else text_[used_++] = '\n';
        const int savedErrno = errno;
#ifdef _WIN32
        // The caller asks for the last error only after this destructor has run, so a code changed
        // by _write would hide why the traced call failed.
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

// start_ is the zero of the time stamps: a call begun one and a half seconds later shows 1.500000.
TracingDeviceServices::TracingDeviceServices(DeviceServices& inner, int fd)
    : inner_(inner), fd_(fd), start_(std::chrono::steady_clock::now()) {}

namespace {
// Stands in for a printer when a call has no further arguments or gives nothing back; auto& lets
// it accept a Line without naming the type.
constexpr auto kNothing = [](auto&) {};
}  // namespace

// The common course of the BOOL calls. The arguments are printed after the call has run, so
// anything reached through a pointer shows its state at that moment; the handle is printed as a
// mere number, which is why CloseHandle can use this too.
template <typename Call, typename Args, typename Out>
BOOL TracingDeviceServices::Traced(const char* op, HANDLE handle, Call call, Args args, Out out) {
    Line l(*this, op);
    const BOOL ok = call();
    l.Handle(handle);
    args(l);
    l.Result(ok);
    // On a refusal the output variables may never have been filled, so they are not read. An
    // overlapped call that is still pending also returns FALSE: its line shows the
    // ERROR_IO_PENDING code and no count.
    if (ok) out(l);
    return ok;
}

HANDLE TracingDeviceServices::CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                          LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                                          DWORD flagsAndAttributes, HANDLE templateFile) {
    // Does not fit Traced, as it has no handle to print first and returns one instead of a BOOL.
    Line l(*this, "CreateFileA");
    const HANDLE h = inner_.CreateFileA(fileName, desiredAccess, shareMode, security, creationDisposition,
                                        flagsAndAttributes, templateFile);
    // "%s" must not be given a null pointer, hence the substitute text. A very long name can fill
    // the buffer and push the result off the end of the line.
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
    // In the Windows API FILE_TYPE_UNKNOWN can be a failure or a genuine answer; the error code
    // added here tells them apart, being 0 for the latter.
    l.Result(type != FILE_TYPE_UNKNOWN, "%lu", static_cast<unsigned long>(type));
    return type;
}

BOOL TracingDeviceServices::CloseHandle(HANDLE object) {
    return Traced("CloseHandle", object, [&] { return inner_.CloseHandle(object); }, kNothing, kNothing);
}

BOOL TracingDeviceServices::SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    return Traced(
        "SetupComm", file, [&] { return inner_.SetupComm(file, inQueue, outQueue); },
        [&](Line& l) {
            l.Number("in", inQueue);
            l.Number("out", outQueue);
        },
        kNothing);
}

BOOL TracingDeviceServices::GetCommState(HANDLE file, DCB* dcb) {
    // The settings are a result here, so they are printed only on success, whereas SetCommState
    // prints them as an argument even when it is refused.
    return Traced("GetCommState", file, [&] { return inner_.GetCommState(file, dcb); }, kNothing, [&](Line& l) {
        if (!dcb) return;
        l.Add(": ");
        l.State(*dcb);
    });
}

BOOL TracingDeviceServices::SetCommState(HANDLE file, DCB* dcb) {
    return Traced(
        "SetCommState", file, [&] { return inner_.SetCommState(file, dcb); },
        [&](Line& l) {
            l.Add(", ");
            if (dcb)
                l.State(*dcb);
            else
                l.Add("no DCB");
        },
        kNothing);
}

BOOL TracingDeviceServices::SetCommTimeouts(HANDLE file, COMMTIMEOUTS* t) {
    return Traced(
        "SetCommTimeouts", file, [&] { return inner_.SetCommTimeouts(file, t); },
        [&](Line& l) {
            // Shows each total time-out as the formula for n bytes: a multiplier of 10 and a
            // constant of 500 print as "10*n+500", which for a read of 20 bytes means 700 ms.
            if (t)
                l.Add(", interval=%lu, read=%lu*n+%lu, write=%lu*n+%lu ms",
                      static_cast<unsigned long>(t->ReadIntervalTimeout),
                      static_cast<unsigned long>(t->ReadTotalTimeoutMultiplier),
                      static_cast<unsigned long>(t->ReadTotalTimeoutConstant),
                      static_cast<unsigned long>(t->WriteTotalTimeoutMultiplier),
                      static_cast<unsigned long>(t->WriteTotalTimeoutConstant));
            else
                l.Add(", no time-outs");
        },
        kNothing);
}

BOOL TracingDeviceServices::SetCommMask(HANDLE file, DWORD eventMask) {
    return Traced("SetCommMask", file, [&] { return inner_.SetCommMask(file, eventMask); },
                  [&](Line& l) { l.Bits("mask", eventMask); }, kNothing);
}

BOOL TracingDeviceServices::WaitCommEvent(HANDLE file, DWORD* eventMask, OVERLAPPED* overlapped) {
    // The events appear only when the wait ends within the call. For a wait left pending the mask
    // is filled in later, after this line has been written.
    return Traced("WaitCommEvent", file, [&] { return inner_.WaitCommEvent(file, eventMask, overlapped); },
                  [&](Line& l) { l.Overlapped(overlapped); },
                  [&](Line& l) {
                      if (eventMask) l.Bits("events", *eventMask);
                  });
}

BOOL TracingDeviceServices::ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
    // Only the byte counts are traced, never the data itself.
    return Traced(
        "ReadFile", file, [&] { return inner_.ReadFile(file, buffer, toRead, read, overlapped); },
        [&](Line& l) {
            l.Bytes(toRead);
            l.Overlapped(overlapped);
        },
        [&](Line& l) { l.Moved("read", read); });
}

BOOL TracingDeviceServices::WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written,
                                      OVERLAPPED* overlapped) {
    return Traced(
        "WriteFile", file, [&] { return inner_.WriteFile(file, buffer, toWrite, written, overlapped); },
        [&](Line& l) {
            l.Bytes(toWrite);
            l.Overlapped(overlapped);
        },
        [&](Line& l) { l.Moved("written", written); });
}

BOOL TracingDeviceServices::GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
    // With wait set, the duration at the end of the line includes the time spent blocked, which
    // shows how long the transfer kept its caller.
    return Traced(
        "GetOverlappedResult", file,
        [&] { return inner_.GetOverlappedResult(file, overlapped, transferred, wait); },
        [&](Line& l) {
            l.Overlapped(overlapped);
            l.Add(", %s", wait ? "wait" : "no wait");
        },
        [&](Line& l) { l.Moved("transferred", transferred); });
}

BOOL TracingDeviceServices::ClearCommError(HANDLE file, DWORD* errors, COMSTAT* stat) {
    return Traced("ClearCommError", file, [&] { return inner_.ClearCommError(file, errors, stat); }, kNothing,
                  [&](Line& l) {
                      if (errors) l.Bits("errors", *errors);
                      // Either pointer may be null; errors is handled first so that a call without
                      // a COMSTAT still shows its error bits.
                      if (!stat) return;
                      l.Number("in", stat->cbInQue);
                      l.Number("out", stat->cbOutQue);
                  });
}

BOOL TracingDeviceServices::GetCommModemStatus(HANDLE file, DWORD* modemStat) {
    return Traced("GetCommModemStatus", file, [&] { return inner_.GetCommModemStatus(file, modemStat); },
                  kNothing, [&](Line& l) {
                      if (modemStat) l.Bits("status", *modemStat);
                  });
}

BOOL TracingDeviceServices::EscapeCommFunction(HANDLE file, DWORD function) {
    return Traced("EscapeCommFunction", file, [&] { return inner_.EscapeCommFunction(file, function); },
                  [&](Line& l) { l.Add(", %s (%lu)", EscapeName(function), static_cast<unsigned long>(function)); },
                  kNothing);
}

BOOL TracingDeviceServices::PurgeComm(HANDLE file, DWORD flags) {
    return Traced("PurgeComm", file, [&] { return inner_.PurgeComm(file, flags); },
                  [&](Line& l) { l.Bits("flags", flags); }, kNothing);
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
    return Traced("SetEvent", event, [&] { return inner_.SetEvent(event); }, kNothing, kNothing);
}

BOOL TracingDeviceServices::ResetEvent(HANDLE event) {
    return Traced("ResetEvent", event, [&] { return inner_.ResetEvent(event); }, kNothing, kNothing);
}

DWORD TracingDeviceServices::WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    // Built by hand because the result is one of several codes. Only WAIT_FAILED counts as a
    // refusal and fetches the last error; a time-out is an ordinary outcome and sets none. Other
    // values, such as WAIT_ABANDONED, print as a number, here 128.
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
    // Passes true whatever the code is, since the code is the answer itself and not a refusal of
    // this call.
    l.Result(true, "%lu", static_cast<unsigned long>(code));
    return code;
}

DeviceServices& PlatformDeviceServices() {
    // The choice is made on the first call and holds for the life of the process, so changing the
    // environment variable afterwards has no effect. The language makes this initialisation run
    // once even when threads race to it, and the tracer is built only when it is wanted.
    static DeviceServices& services = [] () -> DeviceServices& {
        if (!TraceRequested()) return RoutedDeviceServices();
        static TracingDeviceServices traced(RoutedDeviceServices());
        return traced;
    }();
    return services;
}

}  // namespace flashmon::device
