// The station's runs against real boardsim processes and stand-in programs: each board ends with
// its own verdict, a hung run is ended with everything it started, and no verdict shows before
// the results log holds it.
#include "BoardsimProcess.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <sstream>

#include "Station.h"

using namespace flashmon::station;
using namespace boardsim::test;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string and no error; the check for ended processes
// below counts on that.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One object for each line. A line that is not a JSON object becomes an empty one, so it still
// counts in the size but matches no port.
std::vector<QJsonObject> jsonLines(const std::string& path) {
    std::vector<QJsonObject> out;
    std::istringstream in(slurp(path));
    for (std::string l; std::getline(in, l);) out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(l)).object());
    return out;
}

// Runs the event loop until every run has ended, or the deadline.
bool settle(TStation& station, std::chrono::seconds patience) {
    // The 50 ms limit on one pass brings the loop back to look at the deadline even when events
    // keep coming.
    const auto deadline = Clock::now() + patience;
    while (station.Running() && Clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // False when the deadline passed with a run still going, so callers assert on it before they
    // read the rows.
    return !station.Running();
}

class StationRunTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    std::string path(const std::string& name) const { return dir_.path().toStdString() + "/" + name; }

    // A station file built in memory, without the parser. The hash is taken from the image itself,
    // so it matches unless a test changes the image afterwards.
    TStationFile file(std::vector<std::string> ports, int timeout) {
        TStationFile f;
        f.Name = "test-line";
        f.Image = samplePath("small.srec");
        f.ImageSha256 = FileSha256(f.Image);
        f.Ports = std::move(ports);
        f.TimeoutSeconds = timeout;
        // The group captures the text up to the next blank: "Boot loader 1.0" gives the identity
        // "1.0".
        f.IdentityPattern = "Boot loader (\\S+)";
        f.ResultsBase = path("results");
        f.BoardLogFolder = path("logs");
        return f;
    }
    // A stand-in for flashmon: a shell script.
    QString script(const std::string& name, const std::string& body) {
        // The stream must be closed before the script is run, as Linux refuses to execute a file
        // still open for writing; the temporary sees to that.
        const std::string p = path(name);
        std::ofstream(p) << "#!/bin/sh\n" << body;
        // Without the execute permission the station could not start the script.
        fs::permissions(p, fs::perms::owner_all);
        return QString::fromStdString(p);
    }
    QTemporaryDir dir_;
};

TEST_F(StationRunTest, EachBoardEndsWithItsOwnVerdictWhileTheOthersPass) {
    struct Board {
        std::vector<std::string> options;
        const char* verdict;
        int exit;
        const char* reason;  // part of the row's reason
    };
    // Matched to the rows by index, as the ports are handed over in this order. An empty reason is
    // found in any string, so passing boards are not held to a text.
    const std::vector<Board> boards{
        {{}, "PASS", 0, ""},
        {{"--erase-failures", "4"}, "FAIL", 6, "exit 6"},
        {{}, "PASS", 0, ""},
        {{"--stall-after", "300", "--rx-timeout-ms", "0"}, "FAIL", 5, "exit 5"},
        {{"--vanish-after", "1000"}, "FAIL", 7, "is gone"},
    };
    std::vector<std::unique_ptr<BoardsimProcess>> sims;
    std::vector<std::string> ports;
    for (const Board& b : boards) {
        sims.push_back(std::make_unique<BoardsimProcess>());
        // All the boards are up before the station opens, and the vector keeps them alive until
        // the checks on their output and logs are done.
        sims.back()->start(b.options, std::chrono::seconds(10));
        ports.push_back(sims.back()->link());
    }
    TStation station(file(ports, 20), FLASHMON_PATH);
    std::string error;
    ASSERT_TRUE(station.Open(error)) << error;
    // Each verdict, as it is shown, must be in the log already.
    std::vector<std::string> problems;
    // Called during the event loop in settle(). Rows that have not reached Pass or Fail are
    // skipped; for the others the log is read afresh from disk at that very moment.
    station.OnRowChanged = [&](int row) {
        const TBoardRow& r = station.Rows()[static_cast<std::size_t>(row)];
        if (r.Verdict != TVerdict::Pass && r.Verdict != TVerdict::Fail) return;
        bool logged = false;
        for (const QJsonObject& line : jsonLines(path("results.jsonl")))
            logged = logged || line.value("port").toString().toStdString() == r.Port;
        // Collected here and checked once the runs have ended, so that one report names all the
        // ports concerned.
        if (!logged) problems.push_back(r.Port + " shown before it was logged");
    };
    station.StartAll();
    ASSERT_TRUE(settle(station, std::chrono::seconds(120)));
    EXPECT_EQ(problems, std::vector<std::string>{});

    const std::vector<QJsonObject> logged = jsonLines(path("results.jsonl"));
    // One line for each attempt. The test stops here if the count is off, since the checks below
    // look for a line per board.
    ASSERT_EQ(logged.size(), boards.size());
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const TBoardRow& row = station.Rows()[i];
        SCOPED_TRACE(row.Label + " " + sims[i]->log());
        EXPECT_STREQ(VerdictText(row.Verdict), boards[i].verdict);
        EXPECT_NE(row.Reason.find(boards[i].reason), std::string::npos) << row.Reason;
        EXPECT_EQ(row.Identity, "1.0");
        EXPECT_FALSE(slurp(row.BoardLog).empty());
        if (boards[i].exit == 0) {
            // The flash is compared for passing boards alone; a board that failed midway need not
            // hold the whole image.
            EXPECT_EQ(readFile(sims[i]->output()), readFile(samplePath("small.bin")));
            EXPECT_EQ(row.Progress.Percent, 100);
        }
        // Found by port, because runs going on side by side may end in another order than that of
        // the rows.
        const auto line = std::find_if(logged.begin(), logged.end(), [&](const QJsonObject& o) {
            return o.value("port").toString().toStdString() == row.Port;
        });
        // Must stop the test, as the lines below dereference the iterator.
        ASSERT_NE(line, logged.end());
        EXPECT_EQ(line->value("verdict").toString().toStdString(), boards[i].verdict);
        EXPECT_EQ(line->value("exit_status").toInt(), boards[i].exit);
        EXPECT_EQ(line->value("identity").toString(), "1.0");
        // The log names the image by its file name, without the folder that the station file has.
        EXPECT_EQ(line->value("image").toString(), "small.srec");
        EXPECT_EQ(line->value("image_sha256").toString().toStdString(), station.File().ImageSha256);
        EXPECT_EQ(line->value("board_log").toString().toStdString(), row.BoardLog);
        EXPECT_EQ(line->value("station").toString(), "test-line");
    }
    EXPECT_EQ(station.Passed(), 2);
    EXPECT_EQ(station.Failed(), 3);
    EXPECT_GT(station.BoardsPerHour(), 0);
    // The CSV file holds the same attempts, under its header.
    std::istringstream csv(slurp(path("results.csv")));
    std::vector<std::string> csvLines;
    for (std::string l; std::getline(csv, l);) csvLines.push_back(l);
    // Five boards and the header make six lines.
    EXPECT_EQ(csvLines.size(), boards.size() + 1);
}

// A run that hangs (ignores SIGTERM, says nothing) is ended past its time-out, with what it
// started; so is one the operator stops.
TEST_F(StationRunTest, AHungRunAndAStoppedOneEndWithTheirWholeGroup) {
    // The shell ignores SIGTERM, and its sleep inherits that, so a plain terminate ends neither.
    // The sleep's process id goes into child-<shell's id> beside the script, which keeps the two
    // runs' files apart, and wait holds the shell there without a word.
    const QString hang = script("hang", "trap '' TERM\nsleep 300 &\necho $! > \"$(dirname \"$0\")/child-$$\"\nwait\n");
    TStation station(file({"/dev/null-a", "/dev/null-b"}, 1), hang);
    // Added to the time-out of 1 s, this gives the 2 s that row 0's reason must name.
    station.HangGraceSeconds = 1;
    std::string error;
    ASSERT_TRUE(station.Open(error)) << error;
    station.StartAll();
    // Both runs have started their own child before one is stopped.
    const auto started = [&] {
        // Counts the child- files with something in them: the shell creates the file before echo
        // fills it, so an empty one does not yet hold an id.
        int n = 0;
        for (const auto& entry : fs::directory_iterator(dir_.path().toStdString()))
            n += entry.path().filename().string().rfind("child-", 0) == 0 && fs::file_size(entry.path()) > 0;
        return n == 2;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!started() && Clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // Row 1 is stopped by hand, while row 0 is left to run into its time-out, so both ways of
    // ending are seen in one test.
    station.Stop(1);
    ASSERT_TRUE(settle(station, std::chrono::seconds(30)));
    EXPECT_NE(station.Rows()[0].Reason.find("said nothing for 2 s"), std::string::npos) << station.Rows()[0].Reason;
    EXPECT_NE(station.Rows()[1].Reason.find("stopped by the operator"), std::string::npos) << station.Rows()[1].Reason;
    int children = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path().toStdString())) {
        if (entry.path().filename().string().rfind("child-", 0) != 0) continue;
        ++children;
        // The file holds the id and a newline, which is cut off below to build the /proc path.
        const std::string pid = slurp(entry.path());
        // Gone, or a zombie waiting for whoever adopted it, once the signal has been taken.
        const auto ended = [&] {
            const std::string stat = slurp("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
            // The state follows the program name in brackets, as in "1234 (sleep) Z 1". An empty
            // text means that the process is gone from /proc.
            return stat.empty() || stat.find(") Z") != std::string::npos;
        };
        // A signal takes effect a little after it is sent, so the child gets up to 2 s before it
        // counts as left running.
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ended()) << "left running: " << pid;
    }
    // Without this, a folder with no child- files would pass the loop above unchecked.
    EXPECT_EQ(children, 2);
    for (const QJsonObject& line : jsonLines(path("results.jsonl"))) {
        EXPECT_EQ(line.value("verdict").toString(), "FAIL");
        // A missing number would read as 0, so -1 has to be in the record itself: these runs have
        // no exit status of their own.
        EXPECT_EQ(line.value("exit_status").toInt(), -1);
    }
}

// A results log that stops taking lines stops the station: the attempt is not counted a pass
// and nothing new starts.
TEST_F(StationRunTest, AFullResultsLogStopsNewAttempts) {
    // Linux's /dev/full opens normally but fails writes with "No space left on device". The link
    // is in place before Open, so the station takes it for its CSV log, while results.jsonl stays
    // writable.
    fs::create_symlink("/dev/full", path("results.csv"));
    TStation station(file({"/dev/null-a", "/dev/null-b"}, 5), script("pass", "exit 0\n"));
    int halts = 0;
    station.OnHalted = [&] { ++halts; };
    std::string error;
    ASSERT_TRUE(station.Open(error)) << error;
    // Row 0 alone is started, which leaves row 1 to show that a later start is refused.
    ASSERT_TRUE(station.Start(0));
    ASSERT_TRUE(settle(station, std::chrono::seconds(30)));
    EXPECT_EQ(halts, 1);
    EXPECT_NE(station.Halted().find("No space left on device"), std::string::npos) << station.Halted();
    // The script exits with 0, so it is the lost log line that turns this attempt into a failure.
    EXPECT_EQ(station.Rows()[0].Verdict, TVerdict::Fail);
    EXPECT_NE(station.Rows()[0].Reason.find("not in the results log"), std::string::npos) << station.Rows()[0].Reason;
    EXPECT_FALSE(station.Start(1));
    EXPECT_EQ(station.Rows()[1].Verdict, TVerdict::Idle);
}

// A program that cannot be started fails its row and is logged; the station goes on.
TEST_F(StationRunTest, ARunThatCannotStartFailsItsRowOnly) {
    // A path inside the test's folder where nothing was created, so starting it is sure to fail.
    TStation station(file({"/dev/null-a", "/dev/null-b"}, 5), QString::fromStdString(path("no-such-flashmon")));
    std::string error;
    ASSERT_TRUE(station.Open(error)) << error;
    station.StartAll();
    ASSERT_TRUE(settle(station, std::chrono::seconds(10)));
    for (const TBoardRow& row : station.Rows()) {
        EXPECT_EQ(row.Verdict, TVerdict::Fail);
        EXPECT_NE(row.Reason.find("could not be started as " + path("no-such-flashmon")), std::string::npos) << row.Reason;
    }
    // Both failed starts are in the log, one line each.
    EXPECT_EQ(jsonLines(path("results.jsonl")).size(), 2u);
    // A start that fails is the row's affair; the station is not halted by it as it is by a log
    // that takes no more.
    EXPECT_EQ(station.Halted(), "");
}

// The image is checked again before each board: one replaced under a running station is not
// flashed.
TEST_F(StationRunTest, AnImageChangedSinceTheStartIsNotFlashed) {
    // The image starts as one record, and its hash is taken from that state.
    std::ofstream(path("app.srec")) << "S00600004844521B\n";
    TStationFile f = file({"/dev/null-a"}, 5);
    f.Image = path("app.srec");
    f.ImageSha256 = FileSha256(f.Image);
    // The program would exit with 0 at once, so nothing but the image check can keep this run from
    // passing.
    TStation station(f, script("pass", "exit 0\n"));
    std::string error;
    ASSERT_TRUE(station.Open(error)) << error;
    // Appended after Open has accepted the image: same path, different contents, so the hash in
    // the station no longer fits.
    std::ofstream(path("app.srec"), std::ios::app) << "S9030000FC\n";
    EXPECT_FALSE(station.Start(0));
    EXPECT_FALSE(station.Running());
    EXPECT_NE(station.Halted().find("has changed since the station started"), std::string::npos) << station.Halted();
    // Hashes the file again as it is now, so the message has to name the new hash and not the
    // expected one.
    EXPECT_NE(station.Halted().find(FileSha256(f.Image)), std::string::npos) << station.Halted();
}

}  // namespace
