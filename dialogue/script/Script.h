// Scripts in Lua 5.4 that drive the board's console: send, expect and decide. The engine knows
// nothing of ports or windows: what a script does to the line goes through a TScriptHost that
// the face gives it, and what the board prints is handed to it with Received, from any thread.
// A script runs on the thread that calls Run (never the window's own: expect and sleep wait).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct lua_State;

namespace flashmon {

// What a script acts on. Each call that can fail returns false and says why in Error; the
// script then stops with that message unless it catches it.
class TScriptHost {
public:
    virtual ~TScriptHost() = default;
    virtual bool Send(const std::string& Bytes, std::string& Error) = 0;  // as typed
    virtual bool Break(int Ms, std::string& Error) = 0;
    virtual bool SetDtr(bool On, std::string& Error) = 0;
    virtual bool SetRts(bool On, std::string& Error) = 0;
    virtual bool Reset(std::string& Error) = 0;  // the board's reset pulse
    // The whole download dialogue with Image, as Start and a reset run it: its exit status
    // (0 when the image went and the board took it) and that status's name.
    virtual int Flash(const std::string& Image, std::string& Name) = 0;
    virtual void Log(const std::string& Text) = 0;
    virtual void Result(const std::string& Name, const std::string& Value) = 0;
};

class TScript {
public:
    struct TOutcome {
        enum class TKind { Finished, Exited, Failed, Stopped };
        TKind Kind = TKind::Finished;
        int Code = 0;         // the script's own exit code (Finished: 0)
        std::string Message;  // Failed: "file:line: what"; Stopped: why
    };

    explicit TScript(TScriptHost& Host);
    ~TScript();
    TScript(const TScript&) = delete;
    TScript& operator=(const TScript&) = delete;

    // Runs the script in Path with Args as its arg table (arg[0] is Path) on this thread; returns
    // when it ends. One run at a time; the lines received before it starts are not its own.
    TOutcome Run(const std::string& Path, const std::vector<std::string>& Args);
    // The same for a script given as text; Name is what its messages call it.
    TOutcome RunText(const std::string& Text, const std::string& Name, const std::vector<std::string>& Args);

    // What the board printed, in order, as it came. Any thread.
    void Received(const char* Bytes, std::size_t Count);
    void Received(const std::string& Bytes) { Received(Bytes.data(), Bytes.size()); }

    // Ends the running script within a second, whatever it does (an endless loop included);
    // Why becomes the outcome's message. Any thread; a run that starts later is not affected.
    void Stop(const std::string& Why);

    // Lines kept for a script that reads none: the oldest go first, and are counted.
    static constexpr std::size_t kKeptLines = 10000;
    std::uint64_t DroppedLines() const;

    // Hooks for the Lua side (the script's functions); not for faces.
    struct TNext {
        bool Got = false;    // false: the deadline came first
        bool Whole = false;  // a whole line (without its ending), or what has come of the next
        bool Stopped = false;
        std::string Text;
    };
    TNext NextText(std::chrono::steady_clock::time_point Deadline, bool Forever, const std::string* SeenPartial,
                   bool WholeOnly);
    void Take(bool Whole, std::size_t PartialBytes);
    bool Sleep(std::chrono::milliseconds For);  // false: stopped
    bool StopWanted() const;
    TScriptHost& Host() { return FHost; }
    void SetExitCode(int Code) { FExitCode = Code; }

private:
    TOutcome Execute(lua_State* L, int LoadStatus, const std::vector<std::string>& Args, const std::string& Name);

    TScriptHost& FHost;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    std::deque<std::string> FLines;  // whole lines not yet taken
    std::string FPartial;            // what has come of the next line
    std::uint64_t FDropped = 0;
    bool FStop = false;
    bool FRunning = false;
    std::string FStopWhy;
    int FExitCode = 0;
};

}  // namespace flashmon
