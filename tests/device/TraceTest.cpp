// The trace of device calls: one whole line per call naming it, its arguments and result,
// from every thread; switched on by FLASHMON_TRACE and silent without it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PtyFixture.h"
#include "device/TracingDeviceServices.h"

namespace flashmon::device::testing {
namespace {

// Makes device calls through the tracing wrapper, lets it write to a temporary file, and reads
// that file back as lines to judge them. The first test calls the wrapper directly over a pty, the
// second calls it from several threads at once, and the third runs a separate probe program with
// its standard error sent to the file. The lines are read only once the calls, threads or child
// have finished, so that nothing is still being written. This pattern checks the shape of a line
// and is used with regex_match, so stray text before or after a record fails; ExpectInOrder checks
// content and sequence.
const std::regex kWholeLine(R"(flashmon trace +[0-9]+\.[0-9]{6} t[0-9]+ [A-Za-z]+\(.*\) = [^ ].* \([0-9]+\.[0-9]{3} ms\))");

// A temporary file for the trace to go to.
class TraceFile {
public:
    // mkstemp replaces the X's in the array itself, so path_ can be set only after the call.
    TraceFile() {
        char path[] = "/tmp/flashmon-trace-XXXXXX";
        fd_ = ::mkstemp(path);
        EXPECT_GE(fd_, 0);
        path_ = path;
    }
    ~TraceFile() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Opens the file anew by its path, so reading starts at the beginning and leaves the offset of
    // fd_, where the trace is being written, alone.
    std::vector<std::string> Lines() const {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    int fd_ = -1;
    std::string path_;
};

// Each pattern matches a later line than the one before it.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
    std::size_t at = 0;
    for (const auto& p : patterns) {
        const std::regex re(p);
        while (at < lines.size() && !std::regex_search(lines[at], re)) ++at;
        if (at == lines.size()) {
            std::ostringstream all;
            for (const auto& l : lines) all << l << '\n';
            ADD_FAILURE() << "no line (in order) matches " << p << " in\n" << all.str();
            return;
        }
        // Steps past the matched line, so that one line cannot satisfy two patterns.
        ++at;
    }
}

class TraceTest : public PtyTest {
protected:
    TraceFile file_;
    // Must stay declared after file_: members are initialised in order, and this one takes the
    // descriptor that file_ opens.
    TracingDeviceServices traced_{PlatformDeviceServices(), file_.fd()};
};

// Makes the calls first, good and refused ones mixed, then compares the file with one pattern per
// expected line. The handle is kept in a local and closed here, not in the fixture's handle_, so
// TearDown has nothing left to close.
TEST_F(TraceTest, NamesEachCallWithItsArgumentsAndItsResult) {
    DeviceServices& s = traced_;
    EXPECT_EQ(s.CreateFileA("/nonexistent/tty", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    HANDLE h = s.CreateFileA(slavePath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char hex[32];
    // Spells the handle as the trace does, so that the patterns below can demand this very handle
    // and not just some hex number.
    std::snprintf(hex, sizeof hex, "h=0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
    const std::string H = hex;
    DCB dcb {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(s.GetCommState(h, &dcb));
    dcb.BaudRate = 57600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    ASSERT_TRUE(s.SetCommState(h, &dcb));
    // Refused with error 87; the trace then shows a question mark where the parity letter would
    // be, as in 8?1.
    dcb.Parity = 9;  // no such parity
    EXPECT_FALSE(s.SetCommState(h, &dcb));
    COMMTIMEOUTS t {0xFFFFFFFF, 0, 300, 0, 5000};
    ASSERT_TRUE(s.SetCommTimeouts(h, &t));
    ASSERT_TRUE(s.SetCommMask(h, EV_RXCHAR | EV_TXEMPTY));
    // Manual reset: a successful wait leaves the event signalled. Hence the ResetEvent below,
    // without which the 10 ms wait would succeed instead of timing out.
    HANDLE event = s.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov {};
    ov.hEvent = event;
    DWORD n = 0;
    ASSERT_TRUE(s.WriteFile(h, "hello", 5, &n, &ov));
    EXPECT_EQ(AtBoard(), "hello");
    // Sent before the read, so that data is there for it: the call asks for 10 bytes and is
    // expected to return TRUE with 3.
    FromBoard("abc");
    char buf[10];
    ASSERT_TRUE(s.ReadFile(h, buf, sizeof buf, &n, &ov));
    EXPECT_EQ(std::string(buf, n), "abc");
    EXPECT_EQ(s.WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(s.ResetEvent(event));
    EXPECT_EQ(s.WaitForSingleObject(event, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(s.EscapeCommFunction(h, SETXON));
    EXPECT_FALSE(s.EscapeCommFunction(h, 42));
    // The flags are 8 and 4, traced as 0xC. Clearing both queues also goes before ClearCommError,
    // whose line must show in=0 and out=0.
    EXPECT_TRUE(s.PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
    DWORD errors = 0;
    COMSTAT stat {};
    EXPECT_TRUE(s.ClearCommError(h, &errors, &stat));
    // A refusal, and its code left for the caller as the services gave it.
    EXPECT_FALSE(s.CloseHandle(reinterpret_cast<HANDLE>(0x7777)));
    // The wrapper wrote a trace line between the refusal and this call, and that must not disturb
    // the error code. The call is traced as well, with its own line after the CloseHandle one.
    EXPECT_EQ(s.GetLastError(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(s.CloseHandle(event));
    ASSERT_TRUE(s.CloseHandle(h));

    const auto lines = file_.Lines();
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kWholeLine)) << l;
    ExpectInOrder(lines, {
        R"(CreateFileA\("/nonexistent/tty", access=0xC0000000, share=0x0, disposition=3, flags=0x40000080\) = INVALID_HANDLE_VALUE error 2 )",
        "CreateFileA\\(\"" + slavePath_ + "\", .*\\) = " + H + " ",
        "GetCommState\\(" + H + "\\) = TRUE: [0-9]+ [5-8][NOEMS]",
        "SetCommState\\(" + H + ", 57600 8N1 dtr=1 .*\\) = TRUE ",
        "SetCommState\\(" + H + ", 57600 8\\?1 .*\\) = FALSE error 87 ",
        "SetCommTimeouts\\(" + H + ", interval=4294967295, read=0\\*n\\+300, write=0\\*n\\+5000 ms\\) = TRUE ",
        "SetCommMask\\(" + H + ", mask=0x5\\) = TRUE ",
        R"(CreateEventA\(manual reset, clear\) = h=0x[0-9a-f]+ )",
        "WriteFile\\(" + H + ", 5 bytes, ov=0x[0-9a-f]+\\) = TRUE, written 5 ",
        "ReadFile\\(" + H + ", 10 bytes, ov=0x[0-9a-f]+\\) = TRUE, read 3 ",
        R"(WaitForSingleObject\(h=0x[0-9a-f]+, 0 ms\) = WAIT_OBJECT_0 )",
        R"(ResetEvent\(h=0x[0-9a-f]+\) = TRUE )",
        R"(WaitForSingleObject\(h=0x[0-9a-f]+, 10 ms\) = WAIT_TIMEOUT )",
        "EscapeCommFunction\\(" + H + ", SETXON \\(2\\)\\) = TRUE ",
        "EscapeCommFunction\\(" + H + ", \\? \\(42\\)\\) = FALSE error 87 ",
        "PurgeComm\\(" + H + ", flags=0xC\\) = TRUE ",
        "ClearCommError\\(" + H + "\\) = TRUE, errors=0x0, in=0, out=0 ",
        R"(CloseHandle\(h=0x7777\) = FALSE error 6 )",
        R"(GetLastError\(\) = 6 )",
        "CloseHandle\\(" + H + "\\) = TRUE ",
    });
}

// The worker thread traces too: every line arrives whole, tagged with its thread.
TEST(Trace, LinesFromSeveralThreadsDoNotInterleave) {
    TraceFile file;
    TracingDeviceServices traced(PlatformDeviceServices(), file.fd());
    constexpr int kThreads = 4, kRounds = 300;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&traced] {
            // Auto reset and private to the thread: each wait consumes the signal set just before
            // it, so the INFINITE wait returns at once and no thread depends on another.
            HANDLE e = traced.CreateEventA(nullptr, FALSE, FALSE, nullptr);
            for (int r = 0; r < kRounds; ++r) {
                traced.SetEvent(e);
                traced.WaitForSingleObject(e, INFINITE);
            }
            traced.CloseHandle(e);
        });
    }
    for (auto& t : threads) t.join();
    const auto lines = file.Lines();
    // Each thread makes one create, one close and 300 pairs of set and wait, 602 lines; four
    // threads make 2408. A lost or split line changes the count.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * (2 * kRounds + 2)));
    std::set<std::string> tags;
    for (const auto& l : lines) {
        ASSERT_TRUE(std::regex_match(l, kWholeLine)) << l;
        tags.insert(l.substr(0, l.find('(')).substr(l.find(" t")));
    }
    EXPECT_GE(tags.size(), static_cast<std::size_t>(kThreads));
}

// One setting of the variable and whether the probe must then trace. Unset and empty are separate
// cases, which is why value is a pointer.
struct SwitchCase {
    const char* value;  // FLASHMON_TRACE, or nullptr: unset
    bool traced;
};

// The program's own services: traced when FLASHMON_TRACE asks for it, and then only.
TEST(Trace, FlashmonTraceSwitchesTheProgramsTraceToStandardError) {
    const SwitchCase cases[] = {{"1", true}, {nullptr, false}, {"0", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? std::string("FLASHMON_TRACE=") + c.value : "FLASHMON_TRACE unset");
        flashmon::test::Pty board(flashmon::test::Pty::SlaveSide::Closed);
        const int master = board.Master();
        const char* name = board.SlavePath().c_str();
        TraceFile err;
        // The variable is changed only in the child, so no case leaks into the next or into the
        // test program. If the probe cannot be started the child leaves with 127, which the exit
        // status check below reports.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.value)
                ::setenv("FLASHMON_TRACE", c.value, 1);
            else
                ::unsetenv("FLASHMON_TRACE");
            ::dup2(err.fd(), 2);
            ::execl(TRACE_PROBE_PATH, TRACE_PROBE_PATH, name, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Play the far end: "ping" in, "pong" out.
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The word may arrive in pieces, so reads are gathered until four bytes are in. The short
        // poll lets the loop look at the deadline again when the probe sends nothing.
        while (got.size() < 4 && std::chrono::steady_clock::now() < until) {
            pollfd p {master, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                char buf[16];
                const ssize_t r = ::read(master, buf, sizeof buf);
                if (r > 0) got.append(buf, static_cast<std::size_t>(r));
            }
        }
        EXPECT_EQ(got, "ping");
        ASSERT_EQ(::write(master, "pong", 4), 4);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Closed only after the probe has exited; closing it earlier would hang up the terminal
        // the probe is still using.
        board.CloseMaster();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        const auto lines = err.Lines();
        if (!c.traced) {
            // The message is evaluated only if the check fails, so front() is never called on an
            // empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        // Standard error holds whatever the probe writes there, so this also demands that it
        // prints nothing but trace lines.
        for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kWholeLine)) << l;
        // The read pattern has alternatives because timing decides: the reply may come in one to
        // four bytes per read, or a pending read may be finished through GetOverlappedResult.
        ExpectInOrder(lines, {
            "CreateFileA\\(\"" + std::string(name) + "\", .*\\) = h=0x",
            R"(SetCommState\(h=0x[0-9a-f]+, 57600 8N1 .*\) = TRUE )",
            R"(WriteFile\(h=0x[0-9a-f]+, 4 bytes, ov=0x[0-9a-f]+\) = TRUE, written 4 )",
            R"((ReadFile\(h=0x[0-9a-f]+, [1-4] bytes, .*\) = TRUE, read [1-4] |GetOverlappedResult))",
            R"(CloseHandle\(h=0x[0-9a-f]+\) = TRUE )",
        });
    }
}

}  // namespace
}  // namespace flashmon::device::testing
