// The results log: lines appended, never rewritten, and a log that cannot take a line says so.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "ResultsLog.h"

using namespace flashmon::station;
namespace fs = std::filesystem;

namespace {

// Drives the results log through real files in a temporary folder and reads them back as raw
// bytes, so separators, quotes and line ends are checked exactly. One base path yields a .csv and
// a .jsonl file, and one append adds the same attempt to both. The first test opens the log twice
// on the same base, each time in its own scope, to show that a restart only adds. The second makes
// opening or writing fail and checks the error text handed back through the shared string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A verdict other than PASS gets exit status 6. Seconds is 12.34 so that the CSV text, which shows
// 12.3, proves the rounding to one decimal.
TAttemptRecord record(const std::string& port, const std::string& verdict, const std::string& reason = {}) {
    TAttemptRecord r;
    r.Time = "2026-01-02T03:04:05+01:00";
    r.Station = "line 1";
    r.Port = port;
    r.Identity = "A1B2";
    r.Image = "app.srec";
    r.ImageSha256 = std::string(64, 'f');
    r.Verdict = verdict;
    r.ExitStatus = verdict == "PASS" ? 0 : 6;
    r.Seconds = 12.34;
    r.Reason = reason;
    r.BoardLog = "/logs/board1.log";
    return r;
}

TEST(ResultsLogTest, LinesAreAppendedAcrossStartsAndWhatIsWrittenStays) {
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString() + "/results";
    const TAttemptRecord pass = record("/dev/ttyUSB0", "PASS");
    // A reason with the separators of both formats in it.
    const TAttemptRecord fail = record("/dev/ttyUSB1", "FAIL", "the board said \"no\", twice\nthen nothing");
    std::string error;
    {
        TResultsLog log;
        ASSERT_TRUE(log.Open(base, error)) << error;
        ASSERT_TRUE(log.Append(pass, error)) << error;
    }
    // Taken after the first log has gone out of scope, as the exact bytes that the second start
    // must leave as a prefix.
    const std::string firstCsv = slurp(base + ".csv");
    {
        TResultsLog log;  // a second start of the station
        ASSERT_TRUE(log.Open(base, error)) << error;
        ASSERT_TRUE(log.Append(fail, error)) << error;
    }
    const std::string csv = slurp(base + ".csv");
    EXPECT_EQ(csv.substr(0, firstCsv.size()), firstCsv);
    // The header appears once although the log was opened twice. The empty reason leaves two
    // adjacent commas; the other is quoted, its inner quotes doubled and its line break kept, so
    // that record spans two physical lines.
    EXPECT_EQ(csv, TResultsLog::CsvHeader() +
                       "2026-01-02T03:04:05+01:00,line 1,/dev/ttyUSB0,A1B2,app.srec," + std::string(64, 'f') +
                       ",PASS,0,12.3,,/logs/board1.log\n"
                       "2026-01-02T03:04:05+01:00,line 1,/dev/ttyUSB1,A1B2,app.srec," + std::string(64, 'f') +
                       ",FAIL,6,12.3,\"the board said \"\"no\"\", twice\nthen nothing\",/logs/board1.log\n");

    const std::string json = slurp(base + ".jsonl");
    // The line break in the reason must be escaped in JSON: a raw one would put a newline before
    // the last byte and fail the next check.
    const auto second = json.find('\n') + 1;
    ASSERT_EQ(json.find('\n', second), json.size() - 1) << "two lines, each ended:\n" << json;
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(json.substr(second))).object();
    EXPECT_EQ(object.value("reason").toString().toStdString(), fail.Reason);
    EXPECT_EQ(object.value("verdict").toString(), "FAIL");
    EXPECT_EQ(object.value("exit_status").toInt(), 6);
    EXPECT_EQ(object.value("port").toString(), "/dev/ttyUSB1");
    for (const char* key : {"time", "station", "identity", "image", "image_sha256", "seconds", "board_log"})
        EXPECT_TRUE(object.contains(key)) << key;
}

TEST(ResultsLogTest, ALogThatCannotBeOpenedOrWrittenSaysWhichAndWhatToDo) {
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    std::string error;
    {
        std::ofstream(folder + "/plain") << "x";
        TResultsLog log;
        EXPECT_FALSE(log.Open(folder + "/plain/results", error));  // a file where a folder should be
        EXPECT_NE(error.find(folder + "/plain/results.csv"), std::string::npos) << error;
        EXPECT_NE(error.find("folder you can write to"), std::string::npos) << error;
    }
    // Root passes over permission bits, so the open would succeed there and the case would prove
    // nothing.
    if (::geteuid() != 0) {
        fs::create_directory(folder + "/readonly");
        fs::permissions(folder + "/readonly", fs::perms::owner_read | fs::perms::owner_exec);
        TResultsLog log;
        EXPECT_FALSE(log.Open(folder + "/readonly/results", error));
        EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    }
    // A full disk: the open succeeds, the line does not fit.
    fs::create_symlink("/dev/full", folder + "/full.csv");
    TResultsLog log;
    // Only the .csv name leads to /dev/full, which can be opened but refuses each write with
    // ENOSPC; the .jsonl beside it could still take the line.
    ASSERT_TRUE(log.Open(folder + "/full", error)) << error;
    EXPECT_FALSE(log.Append(record("/dev/ttyUSB0", "PASS"), error));
    EXPECT_NE(error.find(folder + "/full.csv"), std::string::npos) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_NE(error.find("No more boards start"), std::string::npos) << error;
    // A file that does not exist also reads as empty here, so this holds whether or not the .jsonl
    // was created.
    EXPECT_EQ(slurp(folder + "/full.jsonl"), "") << "a line goes to both files or the attempt is not logged";
}

}  // namespace
