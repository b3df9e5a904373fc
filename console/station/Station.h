// The station's work: one headless run of flashmon per board, each a child process in a process
// group of its own, read as it goes and never waited for, and the results log written before a
// verdict is shown. The window draws what this holds; tests drive it without one.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ResultsLog.h"
#include "RunProgress.h"
#include "StationFile.h"

namespace flashmon::station {

enum class TVerdict { Idle, Running, Pass, Fail };

// One board: its port and the state of its latest attempt.
struct TBoardRow {
    std::string Label;
    std::string Port;
    TVerdict Verdict = TVerdict::Idle;
    TRunProgress Progress;
    std::string Identity;
    std::string Reason;     // on a failure: why, with the exit status
    std::string BoardLog;   // the latest attempt's own log
    QElapsedTimer Elapsed;
    double Seconds = 0;     // the attempt's length once ended
};

class TStation final : public QObject {
public:
    // Program: the flashmon to run headless (this very program, when the window runs it).
    TStation(TStationFile File, QString Program, QObject* Parent = nullptr);
    ~TStation() override;

    // Opens the results log. False with Error when it cannot be: no attempt may start.
    bool Open(std::string& Error);

    const TStationFile& File() const { return FFile; }
    const std::vector<TBoardRow>& Rows() const { return FRows; }
    // Set when the results log could not be written: why no attempt starts.
    const std::string& Halted() const { return FHalted; }
    int Passed() const { return FPassed; }
    int Failed() const { return FFailed; }
    // Boards that passed per hour since the first attempt started; 0 before.
    double BoardsPerHour() const;

    // Starts the row's attempt; false when it runs already or the station is halted.
    bool Start(int Row);
    void StartAll();
    // Ends the row's run (its whole process group); the attempt fails as stopped.
    void Stop(int Row);
    bool Running() const;

    // The settings an unlocked station lets the operator change; for the attempts after.
    void SetTimeout(int Seconds) { FFile.TimeoutSeconds = Seconds; }
    void SetIdentityPattern(const std::string& Pattern) { FFile.IdentityPattern = Pattern; }

    // Told when a row has changed, and when the results log failed (Halted() says what to do;
    // runs under way go on, no new one starts).
    std::function<void(int Row)> OnRowChanged;
    std::function<void()> OnHalted;
    // How much longer than its own time-out a silent run is given before it counts as hung.
    int HangGraceSeconds = 10;

private:
    void RowChanged(int Row) {
        if (OnRowChanged) OnRowChanged(Row);
    }
    struct TRun;
    void ReadErr(int Row);
    void ReadOut(int Row);
    void Watch();
    void EndGroup(int Row, const std::string& Why);
    void Ended(int Row, int ExitCode, QProcess::ExitStatus Status);

    TStationFile FFile;
    QString FProgram;
    TResultsLog FLog;
    std::vector<TBoardRow> FRows;
    std::vector<std::unique_ptr<TRun>> FRuns;
    std::string FHalted;
    bool FLogBroken = false;  // the results log took no more: attempts ending now are not in it
    int FPassed = 0, FFailed = 0;
    QElapsedTimer FSinceFirst;
    QTimer FWatch;
};

const char* VerdictText(TVerdict Verdict);

}  // namespace flashmon::station
