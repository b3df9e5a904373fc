/*
 * Turns transfer counts and the run's messages into one of three forms on standard error. Transfer
 * works out percent and rate, then emits a JSON record, a line at a new tenth or a redrawn bar.
 * The text calls go to Record in JSON style and to Line otherwise, and both end in TOutput::Write,
 * while the bar is written straight to stderr. A transfer has to begin with Sent 0, which sets the
 * clock its rate is measured from.
 */
#include "HeadlessProgress.h"

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#define FLASHMON_ISATTY(fd) ::isatty(fd)
#else
#include <io.h>
#define FLASHMON_ISATTY(fd) _isatty(fd)
#endif

namespace flashmon {

// Flushes on every call, so a failed write shows up here and not at some later one.
void TOutput::Write(std::string_view Text) {
    if (FClosed) return;
    const bool written = std::fwrite(Text.data(), 1, Text.size(), FStream) == Text.size();
    if (std::fflush(FStream) == 0 && written) return;
    // Kept before clearerr and the calls after it can change errno.
    const int error = errno;
    std::clearerr(FStream);
    if (error != EPIPE) return;  // a full disk may empty again: the next line is tried
    FClosed = true;
#ifndef _WIN32
    // What the stream still buffers would meet the broken pipe again when the process
    // ends; it goes nowhere instead.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // dup2 keeps the descriptor's number, so the stream stays valid. If the open failed, FClosed
    // alone still stops later writes.
    if (null >= 0) {
        ::dup2(null, ::fileno(FStream));
        ::close(null);
    }
#endif
}

std::string JsonString(std::string_view Text) {
    std::string out = "\"";
    for (const char c : Text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the control test
        // below; as unsigned they are copied unchanged, which keeps UTF-8 text whole.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

THeadlessProgress::THeadlessProgress(TProgressStyle Style, const std::string& Label)
    : FStyle(Style), FLabel(Label) {
    // Descriptor 2 is standard error. Auto never survives this line, so the default case in
    // Transfer means the bar.
    if (FStyle == TProgressStyle::Auto) FStyle = FLASHMON_ISATTY(2) ? TProgressStyle::Bar : TProgressStyle::Lines;
    if (!Label.empty()) FPrefix = Label + ": ";
}

void THeadlessProgress::Transfer(std::int64_t Sent, std::int64_t Total, Clock::time_point Now,
                                 const std::string& Stage) {
    if (Sent == 0) {
        FTransferStart = Now;
        // No percent equals -1, so even 0% is reported as a change.
        FLastPercent = -1;
        FLastDecile = 0;
    }
    // An empty image counts as done, which also avoids dividing by zero. The division truncates:
    // 999 of 1000 bytes is 99%.
    const int percent = Total > 0 ? static_cast<int>(Sent * 100 / Total) : 100;
    const double seconds = std::chrono::duration<double>(Now - FTransferStart).count();
    // The first bytes fill the line's buffers at once: a rate taken over them says nothing of
    // the line, so none (0) is given for the first quarter second, unless the transfer is over.
    const double rate = seconds >= 0.25 || (Sent == Total && seconds > 0) ? static_cast<double>(Sent) / seconds : 0.0;
    switch (FStyle) {
        case TProgressStyle::Json:
            if (percent != FLastPercent) Record(Stage, {}, Sent, Total, percent, rate);
            break;
        case TProgressStyle::Lines:
            // A jump from 9% to 23% prints one line, at 23%, and the next comes at 30% or later.
            if (percent / 10 > FLastDecile) {
                FLastDecile = percent / 10;
                char text[128];
                char rateText[40] = "";
                if (rate > 0) std::snprintf(rateText, sizeof rateText, ", %.0f bytes/s", rate);
                std::snprintf(text, sizeof text, "transfer %d%% (%lld of %lld bytes%s)", percent,
                              static_cast<long long>(Sent), static_cast<long long>(Total), rateText);
                Line(text);
            }
            break;
        default:
            if (percent != FLastPercent || Now - FLastDraw > std::chrono::milliseconds(200) || Sent == Total)
                DrawBar(Sent, Total, percent, rate);
            break;
    }
    FLastPercent = percent;
    // Leaves the full bar on screen and moves to a new line; in the other styles no bar is shown
    // and this does nothing.
    if (Sent == Total) ClearBar(true);
}

void THeadlessProgress::Note(const std::string& Stage, const std::string& Text) {
    if (FStyle == TProgressStyle::Json) {
        Record(Stage, "\"note\":" + JsonString(Text));
    } else {
        Line("flashmon: " + Text);
    }
}

void THeadlessProgress::Status(const std::string& Stage, const std::string& Text) {
    if (FStyle == TProgressStyle::Json) {
        Record(Stage, "\"status\":" + JsonString(Text));
    } else {
        Line("status: " + Text);
    }
}

void THeadlessProgress::Message(const std::string& Stage, const std::string& Text, bool Beep) {
    if (FStyle == TProgressStyle::Json) {
        // The beep field is left out, not set to false, when there was none; plain lines drop it.
        Record(Stage, "\"message\":" + JsonString(Text) + (Beep ? ",\"beep\":true" : ""));
    } else {
        Line("message: " + Text);
    }
}

void THeadlessProgress::Exit(const std::string& Stage, int Code, const std::string& Meaning) {
    const std::string ending = "exit status " + std::to_string(Code) + " (" + Meaning + ")";
    if (FStyle == TProgressStyle::Json) {
        Record(Stage, "\"note\":" + JsonString(ending) + ",\"exit\":" + std::to_string(Code));
    } else {
        Line("flashmon: " + ending);
    }
}

void THeadlessProgress::Line(const std::string& Text) {
    ClearBar();
    FErr.Write(FPrefix + Text + "\n");
}

// Repeats the stored figures with a rate of 0, as nothing is measured here. Before any transfer
// the total is 0 and so is the percent.
void THeadlessProgress::Record(const std::string& Stage, const std::string& Extra) {
    Record(Stage, Extra, FSent, FTotal, FTotal > 0 ? static_cast<int>(FSent * 100 / FTotal) : 0, 0.0);
}

// Extra must be ready-made JSON fields without a leading comma, its strings already escaped.
void THeadlessProgress::Record(const std::string& Stage, const std::string& Extra, std::int64_t Sent,
                               std::int64_t Total, int Percent, double Rate) {
    FSent = Sent;
    FTotal = Total;
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, ",\"sent\":%lld,\"total\":%lld,\"percent\":%d,\"bytes_per_s\":%.1f",
                  static_cast<long long>(Sent), static_cast<long long>(Total), Percent, Rate);
    std::string line = "{";
    if (!FLabel.empty()) line += "\"label\":" + JsonString(FLabel) + ",";
    line += "\"stage\":" + JsonString(Stage) + numbers;
    if (!Extra.empty()) line += "," + Extra;
    line += "}\n";
    FErr.Write(line);
}

void THeadlessProgress::DrawBar(std::int64_t Sent, std::int64_t Total, int Percent, double Rate) {
    FSent = Sent;
    FTotal = Total;
    FLastDraw = Clock::now();
    constexpr int kWidth = 30;
    // Percent must lie in 0 to 100, or one of the two lengths turns negative. 50% gives 15 marks
    // and 15 dots.
    const int filled = Percent * kWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    char eta[32] = "--:--";
    if (Rate > 0) {
        // Rounded to the nearest second: 45000 bytes left at 500 bytes/s is 90, shown as 1:30.
        const auto left = static_cast<long long>(static_cast<double>(Total - Sent) / Rate + 0.5);
        std::snprintf(eta, sizeof eta, "%lld:%02lld", left / 60, left % 60);
    }
    char text[192];
    // The carriage return overwrites the previous bar, and the closing escape erases what a longer
    // one left behind.
    std::snprintf(text, sizeof text, "\r%stransfer [%s] %3d%%  %.0f bytes/s  ETA %s\033[K", FPrefix.c_str(),
                  bar.c_str(), Percent, Rate, eta);
    std::fputs(text, stderr);
    std::fflush(stderr);
    FBarShown = true;
}

void THeadlessProgress::ClearBar(bool Keep) {
    // Makes repeated calls harmless: only the first after a draw writes anything.
    if (!FBarShown) return;
    FBarShown = false;
    std::fputs(Keep ? "\n" : "\r\033[K", stderr);
    std::fflush(stderr);
}

}  // namespace flashmon
