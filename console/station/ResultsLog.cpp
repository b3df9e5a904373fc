/*
 * Formats each attempt as one CSV row and one JSON object and appends them to two files through
 * raw descriptors. Open must succeed before Append: a descriptor still at -1 makes Append refuse.
 * Both the header and the records go through Write, which returns true only after the whole text
 * is written and the sync is done or not possible there. Append writes the CSV row first and
 * leaves the JSON file alone if that fails.
 */
#include "ResultsLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#define FLASHMON_OPEN ::_open
#define FLASHMON_WRITE ::_write
#define FLASHMON_CLOSE ::_close
#define FLASHMON_SYNC ::_commit
// _O_BINARY keeps "\n" as one byte; in text mode the runtime would write "\r\n".
#define FLASHMON_APPEND (_O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY)
#else
#include <unistd.h>
#define FLASHMON_OPEN ::open
#define FLASHMON_WRITE ::write
#define FLASHMON_CLOSE ::close
#define FLASHMON_SYNC ::fsync
// O_CLOEXEC keeps the log's descriptors out of the programs the station starts.
#define FLASHMON_APPEND (O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC)
#endif

namespace flashmon::station {

namespace {

// A field quoted when it holds a separator, a quote or a line break; quotes doubled.
std::string CsvField(const std::string& Text) {
    if (Text.find_first_of(",\"\r\n") == std::string::npos) return Text;
    std::string out = "\"";
    for (const char c : Text) {
        // The extra quote goes out just before the quote itself: 5" cable becomes "5"" cable".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string Json(const std::string& Text) {
    std::string out = "\"";
    for (const char c : Text) {
        // Where char is signed, a byte from 0x80 up is negative and would pass for a control
        // character below; as unsigned it goes out unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Seconds(double Value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", Value);
    return text;
}

}  // namespace

TResultsLog::~TResultsLog() {
    if (FCsv >= 0) FLASHMON_CLOSE(FCsv);
    if (FJson >= 0) FLASHMON_CLOSE(FJson);
}

std::string TResultsLog::CsvHeader() {
    return "time,station,port,identity,image,image_sha256,verdict,exit_status,seconds,reason,board_log\n";
}

// The fields must stay in the order of CsvHeader, since nothing else ties a value to its column.
std::string TResultsLog::CsvLine(const TAttemptRecord& R) {
    return CsvField(R.Time) + "," + CsvField(R.Station) + "," + CsvField(R.Port) + "," + CsvField(R.Identity) + "," +
           CsvField(R.Image) + "," + CsvField(R.ImageSha256) + "," + CsvField(R.Verdict) + "," +
           std::to_string(R.ExitStatus) + "," + Seconds(R.Seconds) + "," + CsvField(R.Reason) + "," +
           CsvField(R.BoardLog) + "\n";
}

std::string TResultsLog::JsonLine(const TAttemptRecord& R) {
    return "{\"time\":" + Json(R.Time) + ",\"station\":" + Json(R.Station) + ",\"port\":" + Json(R.Port) +
           ",\"identity\":" + Json(R.Identity) + ",\"image\":" + Json(R.Image) + ",\"image_sha256\":" +
           Json(R.ImageSha256) + ",\"verdict\":" + Json(R.Verdict) + ",\"exit_status\":" + std::to_string(R.ExitStatus) +
           ",\"seconds\":" + Seconds(R.Seconds) + ",\"reason\":" + Json(R.Reason) + ",\"board_log\":" + Json(R.BoardLog) +
           "}\n";
}

bool TResultsLog::Open(const std::string& Base, std::string& Error) {
    FCsvPath = Base + ".csv";
    FJsonPath = Base + ".jsonl";
    // The pointers let the loop store into the members. If the second file fails to open, the
    // first stays open until the destructor closes it.
    for (const auto& [fd, path] : {std::pair{&FCsv, &FCsvPath}, std::pair{&FJson, &FJsonPath}}) {
        *fd = FLASHMON_OPEN(path->c_str(), FLASHMON_APPEND, 0644);
        if (*fd < 0) {
            Error = "cannot open the results log " + *path + ": " + std::strerror(errno) +
                    ". Name a results= file in a folder you can write to.";
            return false;
        }
    }
    // An existing log is not empty, so a restarted station goes on under the header already there.
    // A pipe or device can also report size 0, and S_ISREG keeps the header out of it.
    struct stat info {};
    if (::fstat(FCsv, &info) == 0 && info.st_size == 0 && S_ISREG(info.st_mode))
        return Write(FCsv, FCsvPath, CsvHeader(), Error);
    return true;
}

bool TResultsLog::Write(int Fd, const std::string& Path, const std::string& Text, std::string& Error) {
    std::size_t done = 0;
    while (done < Text.size()) {
        // A write may take only part of the text: if 40 of 100 bytes go out, the next turn starts
        // at byte 40 with 60 left.
        const auto n = FLASHMON_WRITE(Fd, Text.data() + done, static_cast<unsigned>(Text.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            Error = "cannot write the results log " + Path + ": " + std::strerror(n < 0 ? errno : ENOSPC) +
                    ". No more boards start: free space or fix the folder, then start the station again.";
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (FLASHMON_SYNC(Fd) != 0 && errno != EINVAL && errno != EROFS) {
        // A device that cannot sync (a pipe) has nothing to lose; a disk that fails to has.
        Error = "cannot write the results log " + Path + " to the disk: " + std::strerror(errno) +
                ". No more boards start: check the disk, then start the station again.";
        return false;
    }
    return true;
}

bool TResultsLog::Append(const TAttemptRecord& Record, std::string& Error) {
    if (FCsv < 0 || FJson < 0) {
        Error = "the results log is not open. No more boards start.";
        return false;
    }
    return Write(FCsv, FCsvPath, CsvLine(Record), Error) && Write(FJson, FJsonPath, JsonLine(Record), Error);
}

}  // namespace flashmon::station
