// The station's results log: one line an attempt, in two files side by side, BASE.csv (for a
// spreadsheet) and BASE.jsonl (one JSON object a line, for a program). A line is on the disk
// (written and synced) before the attempt's verdict is shown; nothing written is ever touched
// again. No Qt: plain files.
#pragma once

#include <string>

namespace flashmon::station {

struct TAttemptRecord {
    std::string Time;       // local time the attempt ended, ISO 8601 with offset
    std::string Station;
    std::string Port;
    std::string Identity;   // read from the board; empty when none was
    std::string Image;      // the image's file name
    std::string ImageSha256;
    std::string Verdict;    // PASS or FAIL
    int ExitStatus = 0;     // the run's exit status; -1 when it was ended by the station
    double Seconds = 0;
    std::string Reason;     // why it failed; empty on a pass
    std::string BoardLog;   // the path of the attempt's own log
};

class TResultsLog {
public:
    TResultsLog() = default;
    ~TResultsLog();
    TResultsLog(const TResultsLog&) = delete;
    TResultsLog& operator=(const TResultsLog&) = delete;

    // Opens (creating) BASE.csv and BASE.jsonl for appending; the CSV file gets its header
    // when it is new. False with Error when either cannot be opened.
    bool Open(const std::string& Base, std::string& Error);
    // Appends the record's line to both files and syncs them. False with Error (naming the file
    // and what to do) when it could not be written whole: the caller starts no more attempts.
    bool Append(const TAttemptRecord& Record, std::string& Error);

    const std::string& CsvPath() const { return FCsvPath; }
    const std::string& JsonPath() const { return FJsonPath; }

    static std::string CsvHeader();
    static std::string CsvLine(const TAttemptRecord& Record);
    static std::string JsonLine(const TAttemptRecord& Record);

private:
    bool Write(int Fd, const std::string& Path, const std::string& Text, std::string& Error);
    int FCsv = -1, FJson = -1;
    std::string FCsvPath, FJsonPath;
};

}  // namespace flashmon::station
