// What the benchmarks share: pseudo-terminals, a temporary device map, recorded dialogs, the
// compact form of an image, an event loop that waits for a condition, and the figure lines.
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

#include "Dialogs.h"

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

// A raw pseudo-terminal pair. The slave side stays open while the pair lives, so the master
// never sees a hang-up.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    int Master() const { return FMaster; }
    int Slave() const { return FSlave; }
    const std::string& SlavePath() const { return FSlavePath; }

private:
    int FMaster = -1;
    int FSlave = -1;
    std::string FSlavePath;
};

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

// A temporary folder made XDG_CONFIG_HOME, with flashmon/dosdevices/com1 leading to Target
// (when given). The folder goes when the map does.
class TempDeviceMap {
public:
    explicit TempDeviceMap(const std::string& Target = "");
    ~TempDeviceMap();
    const std::filesystem::path& Folder() const { return FFolder; }
    std::filesystem::path DosDevices() const { return FFolder / "flashmon" / "dosdevices"; }

private:
    std::filesystem::path FFolder;
    std::optional<std::string> FOldConfig;
};

// Records the window's dialogs instead of showing them.
class RecordingDialogs : public TConsoleDialogs {
public:
    std::vector<std::string> Log;
    std::function<void(const std::string&)> OnInformation;
    void MessageBeep() override { Log.push_back("beep"); }
    void Information(const std::string& Text) override {
        Log.push_back("info:" + Text);
        if (OnInformation) OnInformation(Text);
    }
    std::optional<std::string> OpenFile(const std::string&, const std::string&) override { return std::nullopt; }
    void ErrorBox(const std::string& Caption, const std::string& Text) override {
        Log.push_back("error:" + Caption + "|" + Text);
    }
    bool Has(const std::string& Entry) const;
};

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
