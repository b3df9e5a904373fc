// The session log: every line the console shows, appended to a file as it arrives, and
// flashmon's own marked lines (connect, transfer start and end). Each line reaches the file
// before the next is taken, so a crash or a vanished device loses nothing already received.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace flashmon {

class TSessionLog {
public:
    // Opens Path for appending; nothing (and Error says why) when it cannot be opened.
    static std::unique_ptr<TSessionLog> Open(const std::string& Path, bool Timestamps, std::string& Error);
    ~TSessionLog();
    TSessionLog(const TSessionLog&) = delete;
    TSessionLog& operator=(const TSessionLog&) = delete;

    using TStamp = std::chrono::system_clock::time_point;
    // A received line, as the console shows it, with the time its first byte came.
    void Line(std::string_view Text, TStamp Came);
    void Line(std::string_view Text) { Line(Text, std::chrono::system_clock::now()); }
    // One of flashmon's own: "[flashmon] " and Text.
    void Event(std::string_view Text);

    const std::string& Path() const { return FPath; }
    bool Timestamps() const { return FTimestamps; }

    // Marks flashmon's own lines; a board's line never starts with it unless the board wrote it.
    static constexpr std::string_view EventMark = "[flashmon] ";

private:
    TSessionLog(std::FILE* File, std::string Path, bool Timestamps);
    void Write(std::string_view Mark, std::string_view Text, TStamp At);

    std::FILE* FFile;
    std::string FPath;
    bool FTimestamps;
    bool FFailed = false;
    std::string FBuffer;
};

// Local time to the millisecond, "YYYY-MM-DD hh:mm:ss.mmm": now, or At.
std::string LocalTimestamp(std::chrono::system_clock::time_point At);
inline std::string LocalTimestamp() { return LocalTimestamp(std::chrono::system_clock::now()); }

}  // namespace flashmon
