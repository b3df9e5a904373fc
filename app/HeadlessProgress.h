// Standard error of a headless run: the transfer's progress, as a bar redrawn in place (a
// terminal), a line at each tenth (a log) or JSON records, and the run's own lines and records
// in between, which end a bar first.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "Headless.h"

namespace flashmon {

// Standard output or standard error. A reader that has gone (a pipe closed early, as by
// `| head`) ends the writes to that stream, not the run: the flash goes on to its end and the
// exit status says how it ended.
class TOutput {
public:
    explicit TOutput(std::FILE* Stream) : FStream(Stream) {}
    void Write(std::string_view Text);

private:
    std::FILE* FStream;
    bool FClosed = false;
};

// Text as a JSON string, quotes included.
std::string JsonString(std::string_view Text);

class THeadlessProgress {
public:
    using Clock = std::chrono::steady_clock;

    // Auto is settled here: the bar when standard error is a terminal, lines otherwise. A
    // Label, when given, starts every line and record.
    THeadlessProgress(TProgressStyle Style, const std::string& Label);

    // What starts each line: "label: ", or nothing.
    const std::string& Prefix() const { return FPrefix; }

    // The image's bytes on the wire at Now; Sent 0 starts a transfer. Stage is where the run
    // stands, for the records.
    void Transfer(std::int64_t Sent, std::int64_t Total, Clock::time_point Now, const std::string& Stage);
    // The run's own words, the run at Stage: each a JSON record with the last progress figures,
    // or a plain line. A note of flashmon's ("flashmon: ..."):
    void Note(const std::string& Stage, const std::string& Text);
    // A status ("status: ...").
    void Status(const std::string& Stage, const std::string& Text);
    // A message for the user ("message: ..."); a record marks the beep that came with it.
    void Message(const std::string& Stage, const std::string& Text, bool Beep);
    // The run's last word: its exit status, with what it means.
    void Exit(const std::string& Stage, int Code, const std::string& Meaning);
    // Ends the bar's line before other text; Keep leaves the bar as it stands.
    void ClearBar(bool Keep = false);

private:
    // One line of the run's own.
    void Line(const std::string& Text);
    // A JSON record: the run at Stage, the last progress figures, then Extra's fields.
    void Record(const std::string& Stage, const std::string& Extra);
    void Record(const std::string& Stage, const std::string& Extra, std::int64_t Sent, std::int64_t Total,
                int Percent, double Rate);
    void DrawBar(std::int64_t Sent, std::int64_t Total, int Percent, double Rate);

    TProgressStyle FStyle;
    std::string FLabel;
    std::string FPrefix;
    TOutput FErr{stderr};
    bool FBarShown = false;
    Clock::time_point FTransferStart;
    Clock::time_point FLastDraw;
    int FLastPercent = -1;
    int FLastDecile = 0;
    std::int64_t FSent = 0;
    std::int64_t FTotal = 0;
};

}  // namespace flashmon
