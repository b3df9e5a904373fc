// What the benchmarks share besides the test toolkit (tests/support: pseudo-terminals, the
// temporary device map, recorded dialogs): the compact form of an image, an event loop that
// waits for a condition, and the figure lines.
//
// Figures go to standard output, one line each; everything else (what was measured, where the
// time went) goes to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Pty.h"
#include "RecordingDialogs.h"
#include "TempDeviceMap.h"

class QEventLoop;

namespace flashmon {
class TForm1;
}

namespace flashmon::bench {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point Start);
// CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds();

// Command-line options of one bench mode: "--name value" pairs.
class Options {
public:
    Options(int Argc, char** Argv, int First);
    std::string Text(const std::string& Name, const std::string& Default) const;
    long Number(const std::string& Name, long Default) const;

private:
    std::map<std::string, std::string> FValues;
};

// Prints one figure line: Key, the value, the target ("<=" or ">=" Limit) and whether it is met,
// with Beside (the baseline and the raw numbers) in brackets.
void Figure(const std::string& Key, double Value, const std::string& Unit, const std::string& Op,
            double Limit, const std::string& Beside);
// A line of detail on standard error.
void Note(const std::string& Text);
[[noreturn]] void Fail(const std::string& Text);

using test::Pty;

// Drains a pty master in the background, keeping (or only counting) what comes.
class MasterReader {
public:
    MasterReader(int Master, bool Keep);
    ~MasterReader();
    // Waits until Total bytes have come since the last Reset; false on time-out.
    bool WaitFor(std::uint64_t Total, double TimeoutSeconds);
    // The time the Total-th byte was seen (valid after WaitFor succeeded).
    Clock::time_point ReachedAt() const { return FReachedAt; }
    void Reset(std::uint64_t WatchFor);
    std::string Taken();

private:
    void Loop();
    int FMaster;
    bool FKeep;
    std::mutex FMutex;
    std::condition_variable FArrived;
    std::uint64_t FCount = 0;
    std::uint64_t FWatchFor = 0;
    Clock::time_point FReachedAt{};
    std::string FKept;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

using test::RecordingDialogs;
using test::TempDeviceMap;

// Gives the window's port its own receive handler back, so that no bench handler outlives the
// locals it captured.
void RestoreReceiveHandler(TForm1& Form);

// Where the application shows errors that leave a handler; a bench fails when any came.
RecordingDialogs& ApplicationDialogs();
void CheckNoApplicationErrors();

// The bytes that the window puts on the wire for an image file whose lines hold an even
// number of characters after the first two (S-records): each line's two leading characters,
// one byte per digit pair, a carriage return. Carriage returns in the file are dropped.
std::string CompactForm(const std::string& ImagePath);
std::string ReadFileBytes(const std::string& Path);

// Runs the event loop until Quit() is called or the time-out passes; returns false on time-out.
class LoopWaiter {
public:
    bool Run(double TimeoutSeconds);
    // From the main thread (inside the loop) or any other thread.
    void Quit();
    bool Quitted() const { return FQuit; }

private:
    QEventLoop* FLoop = nullptr;
    std::atomic<bool> FQuit{false};
};

// Writes Bytes to Fd in full (a blocking descriptor, or one that poll()s for room).
void WriteAll(int Fd, const char* Bytes, std::size_t Count);

// VmRSS and VmHWM of this process, in bytes; ResetPeak makes VmHWM the current RSS (false where
// the kernel cannot).
std::uint64_t ResidentBytes();
std::uint64_t PeakResidentBytes();
bool ResetPeak();

// Percentile P (0..100) of the samples, by the nearest rank.
double Percentile(std::vector<double> Samples, double P);

}  // namespace flashmon::bench
