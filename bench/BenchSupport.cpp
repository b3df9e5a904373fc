/*
 * Holds the shared plumbing of the benches: timing, option parsing, figure lines, a background
 * reader for a pty master, a waiter on the Qt event loop, full writes and readings of this
 * process's memory. A bench thread talks to MasterReader's own thread through one mutex and a
 * condition variable, while LoopWaiter pairs an atomic flag with a queued quit, so a result can be
 * signalled from another thread. Helpers that cannot go on call Fail, which ends the process on
 * the spot instead of returning an error.
 */
#include "BenchSupport.h"

#include <poll.h>
#include <unistd.h>

#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Monu.h"

namespace flashmon::bench {

double SecondsSince(Clock::time_point Start) {
    return std::chrono::duration<double>(Clock::now() - Start).count();
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ---- Options ------------------------------------------------------------------------------

Options::Options(int Argc, char** Argv, int First) {
    for (int i = First; i < Argc; ++i) {
        const std::string name = Argv[i];
        // Each pass takes two arguments, so "--rounds 5" stores "5" under "rounds". A name without
        // a value after it is refused, and a repeated name keeps its last value.
        if (name.rfind("--", 0) != 0 || i + 1 >= Argc) Fail("bad option: " + name);
        FValues[name.substr(2)] = Argv[++i];
    }
}

std::string Options::Text(const std::string& Name, const std::string& Default) const {
    const auto it = FValues.find(Name);
    return it == FValues.end() ? Default : it->second;
}

long Options::Number(const std::string& Name, long Default) const {
    const auto it = FValues.find(Name);
    if (it == FValues.end()) return Default;
    char* end = nullptr;
    const long v = std::strtol(it->second.c_str(), &end, 10);
    // The first test catches a value without digits, the second trailing characters such as "12x".
    // Negative numbers are refused too, so callers get zero or more unless their own default is
    // lower.
    if (end == it->second.c_str() || *end != '\0' || v < 0) Fail("bad number for --" + Name);
    return v;
}

// ---- Reporting ----------------------------------------------------------------------------

void Figure(const std::string& Key, double Value, const std::string& Unit, const std::string& Op,
            double Limit, const std::string& Beside) {
    const bool met = Op == "<=" ? Value <= Limit : Op == "<" ? Value < Limit
                   : Op == ">=" ? Value >= Limit : Value > Limit;
    char value[64];
    std::snprintf(value, sizeof value, "%.3f%s", Value, Unit.c_str());
    char target[64];
    std::snprintf(target, sizeof target, "%s %g%s", Op.c_str(), Limit, Unit.c_str());
    std::printf("%-26s %-12s target %-12s %-6s (%s)\n", Key.c_str(), value, target, met ? "met" : "MISSED",
                Beside.c_str());
    // Fail leaves through _Exit, which need not flush stdio, so each figure is pushed out as soon
    // as it is printed.
    std::fflush(stdout);
}

void Note(const std::string& Text) {
    std::fprintf(stderr, "  %s\n", Text.c_str());
    std::fflush(stderr);
}

void Fail(const std::string& Text) {
    std::fprintf(stderr, "flashmon_bench: %s\n", Text.c_str());
    std::fflush(stderr);
    std::_Exit(1);  // threads may still be blocked on the line: do not unwind into them
}

// ---- MasterReader -------------------------------------------------------------------------

MasterReader::MasterReader(int Master, bool Keep) : FMaster(Master), FKeep(Keep) {
    // Started in the constructor's body, when the mutex, condition variable and counters that Loop
    // uses already exist.
    FThread = std::thread([this] { Loop(); });
}

MasterReader::~MasterReader() {
    // Loop sees the flag after its current poll, which waits 20 ms at most. The join must finish
    // before the members go away.
    FStop = true;
    FThread.join();
}

void MasterReader::Loop() {
    std::vector<char> buffer(1 << 16);
    while (!FStop) {
        pollfd p{FMaster, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
        const ssize_t n = read(FMaster, buffer.data(), buffer.size());
        if (n <= 0) continue;
        // Taken before the lock, so that waiting for the mutex does not count as time on the line.
        const auto now = Clock::now();
        std::lock_guard lock(FMutex);
        const std::uint64_t before = FCount;
        FCount += static_cast<std::uint64_t>(n);
        if (FKeep) FKept.append(buffer.data(), static_cast<std::size_t>(n));
        // True only for the read that crosses the mark: with 90 bytes before, 20 new and a mark of
        // 100, 90 < 100 and 110 >= 100. The time is that of the whole read, and a mark of 0 is
        // never crossed.
        if (before < FWatchFor && FCount >= FWatchFor) FReachedAt = now;
        FArrived.notify_all();
    }
}

// ReachedAt() goes by WatchFor, not by the Total given to WaitFor, so the two should be the same
// number. The old time stays until the new mark is crossed.
void MasterReader::Reset(std::uint64_t WatchFor) {
    std::lock_guard lock(FMutex);
    FCount = 0;
    FWatchFor = WatchFor;
    FKept.clear();
}

bool MasterReader::WaitFor(std::uint64_t Total, double TimeoutSeconds) {
    std::unique_lock lock(FMutex);
    // The count is tested under the lock before any waiting, so bytes that came before this call
    // are not missed.
    return FArrived.wait_for(lock, std::chrono::duration<double>(TimeoutSeconds),
                             [&] { return FCount >= Total; });
}

std::string MasterReader::Taken() {
    std::lock_guard lock(FMutex);
    std::string out;
    // Empties the kept text but leaves FCount alone, so a WaitFor total still counts from the last
    // Reset.
    out.swap(FKept);
    return out;
}

// ---- Dialogs ------------------------------------------------------------------------------

void RestoreReceiveHandler(TForm1& Form) {
    Form.Comm1->OnRxChar = [&Form](TObject* Sender, DWORD Count) { Form.Comm1RxChar(Sender, Count); };
}

RecordingDialogs& ApplicationDialogs() {
    static RecordingDialogs dialogs;
    return dialogs;
}

void CheckNoApplicationErrors() {
    if (ApplicationDialogs().Log.empty()) return;
    Fail("an error left a handler: " + ApplicationDialogs().Log.front());
}

// ---- Images -------------------------------------------------------------------------------

std::string ReadFileBytes(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    if (!in) Fail("cannot read " + Path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string CompactForm(const std::string& ImagePath) {
    const std::string text = ReadFileBytes(ImagePath);
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        Fail("the bench image holds a character that is not a hexadecimal digit");
    };
    std::string wire;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Done before the length checks, so files with CRLF and LF line ends give the same bytes.
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (line.empty()) continue;
        // The window reads at most 199 characters at once; longer lines go out in pieces.
        if (line.size() > 198 || line.size() < 2 || line.size() % 2 != 0)
            Fail("the bench image must hold S-records of an even length below 199: " + ImagePath);
        wire += line[0];
        wire += line[1];
        // For example "S10A" becomes 'S', '1', the single byte 0x0A and a carriage return.
        for (std::size_t p = 2; p < line.size(); p += 2)
            wire += static_cast<char>(16 * digit(line[p]) + digit(line[p + 1]));
        wire += '\r';
    }
    return wire;
}

// ---- LoopWaiter ---------------------------------------------------------------------------

bool LoopWaiter::Run(double TimeoutSeconds) {
    // FQuit is never cleared, so a waiter serves for one wait; after Quit() each further Run
    // returns true at once.
    if (FQuit) return true;
    QEventLoop loop;
    FLoop = &loop;
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    timer.start(static_cast<int>(TimeoutSeconds * 1000));
    // A Quit() from another thread may have come between the test above and here.
    QMetaObject::invokeMethod(&loop, [this, &loop] { if (FQuit) loop.quit(); }, Qt::QueuedConnection);
    loop.exec();
    FLoop = nullptr;
    return !timedOut || FQuit;
}

void LoopWaiter::Quit() {
    // Raised before the loop is looked up, so a Quit() that comes ahead of Run still ends it at
    // its first test.
    FQuit = true;
    if (QEventLoop* loop = FLoop) QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection);
}

// ---- Line I/O -----------------------------------------------------------------------------

void WriteAll(int Fd, const char* Bytes, std::size_t Count) {
    std::size_t done = 0;
    while (done < Count) {
        const ssize_t n = write(Fd, Bytes + done, Count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{Fd, POLLOUT, 0};
            // The result is not needed, since the write is tried again either way. There is no
            // overall time-out: a reader that stops draining holds the caller here.
            poll(&p, 1, 100);
            continue;
        }
        Fail(std::string("write to the line failed: ") + std::strerror(errno));
    }
}

// ---- Memory -------------------------------------------------------------------------------

namespace {
std::uint64_t StatusKiB(const char* Field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t len = std::strlen(Field);
    while (std::getline(in, line)) {
        // The colon test demands the whole field name. From "VmRSS: 1234 kB" the number read is
        // 1234, as strtoull skips the blanks and stops at the unit.
        if (line.compare(0, len, Field) == 0 && line.size() > len && line[len] == ':')
            return std::strtoull(line.c_str() + len + 1, nullptr, 10);
    }
    Fail(std::string("no ") + Field + " in /proc/self/status");
}
}  // namespace

std::uint64_t ResidentBytes() { return StatusKiB("VmRSS") * 1024; }
std::uint64_t PeakResidentBytes() { return StatusKiB("VmHWM") * 1024; }

bool ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The stream buffers the text, so a refusal by the kernel shows in its state only after this
    // flush.
    out.flush();
    return static_cast<bool>(out);
}

double Percentile(std::vector<double> Samples, double P) {
    if (Samples.empty()) return 0;
    std::sort(Samples.begin(), Samples.end());
    const double rank = std::ceil(P / 100.0 * static_cast<double>(Samples.size()));
    // With four samples, P = 50 gives rank 2 and index 1, the second smallest rather than an
    // average. P = 0 gives rank 0, raised to 1 so that the smallest is taken.
    const std::size_t index = static_cast<std::size_t>(std::max(1.0, rank)) - 1;
    return Samples[std::min(index, Samples.size() - 1)];
}

}  // namespace flashmon::bench
