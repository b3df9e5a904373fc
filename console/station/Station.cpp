/*
 * Runs one child flashmon process per board and turns its output and exit into a logged verdict. A
 * board's row (what is shown) and its TRun (the process behind it) share one index. Start launches
 * the process, its signals feed ReadErr and ReadOut, and Ended closes the attempt, writing the
 * record before the verdict is set. Open has to come first, or the first record cannot be written
 * and the station halts. Once FHalted holds a text, Start refuses every row.
 */
#include "Station.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <csignal>

#ifdef Q_OS_UNIX
#include <sys/types.h>
#include <unistd.h>
#endif

namespace flashmon::station {

namespace {

QString Q(const std::string& Text) { return QString::fromLocal8Bit(Text.c_str()); }
std::string Local(const QString& Text) { return Text.toLocal8Bit().toStdString(); }

// SIGTERM lets a run close its port and say its last record; a group still there after this
// is killed.
constexpr int kTermToKillMs = 3000;

// Asks a run's process group to end (Hard: makes it). Where there are no process groups, the
// run's own process is asked or made to end.
void EndRun(QProcess* Process, qint64 Pid, bool Hard) {
#ifdef Q_OS_UNIX
    (void)Process;
    // A negative id signals the whole process group, which Start gives the same number as the
    // run's pid. A Pid of 0 must not get here: kill would then signal the station's own group.
    if (Pid > 0) ::kill(-static_cast<pid_t>(Pid), Hard ? SIGKILL : SIGTERM);
#else
    (void)Pid;
    if (Process == nullptr) return;
    if (Hard) Process->kill(); else Process->terminate();
#endif
}

}  // namespace

// The process side of a row. A null Process means that no run is under way, and Start, Stop, Watch
// and Ended all go by that.
struct TStation::TRun {
    QProcess* Process = nullptr;
    // Kept apart because QProcess no longer gives the id once the process is over, while Ended may
    // still have to signal the group.
    qint64 Pid = 0;
    // Bytes received after the last complete line, waiting for their line break.
    QByteArray Err, Out;
    QElapsedTimer LastWord;
    std::string EndedBy;  // set when the station ended the run, with why
    bool Done = false;
};

const char* VerdictText(TVerdict Verdict) {
    switch (Verdict) {
        case TVerdict::Pass: return "PASS";
        case TVerdict::Fail: return "FAIL";
        case TVerdict::Running: return "running";
        default: return "waiting";
    }
}

TStation::TStation(TStationFile File, QString Program, QObject* Parent)
    : QObject(Parent), FFile(std::move(File)), FProgram(std::move(Program)) {
    // Rows and runs are added in pairs, so one index serves both. Labels count from 1: the port at
    // index 0 is board1.
    for (std::size_t i = 0; i < FFile.Ports.size(); ++i) {
        TBoardRow row;
        row.Label = "board" + std::to_string(i + 1);
        row.Port = FFile.Ports[i];
        FRows.push_back(std::move(row));
        FRuns.push_back(std::make_unique<TRun>());
    }
    FWatch.setInterval(500);
    connect(&FWatch, &QTimer::timeout, this, &TStation::Watch);
    FWatch.start();
}

// Each process is disconnected before it is killed, so its end does not call Ended on a
// half-destroyed station; such an attempt gets no record. The wait lets the killed process finish
// before its QProcess is deleted.
TStation::~TStation() {
    for (std::size_t i = 0; i < FRuns.size(); ++i) {
        TRun& run = *FRuns[i];
        if (run.Process == nullptr) continue;
        run.Process->disconnect(this);
        EndRun(run.Process, run.Pid, true);
        run.Process->waitForFinished(2000);
        delete run.Process;
    }
}

bool TStation::Open(std::string& Error) {
    QDir().mkpath(QFileInfo(Q(FFile.ResultsBase)).absolutePath());
    if (!FLog.Open(FFile.ResultsBase, Error)) {
        FLogBroken = true;
        // The same text that explains the failure also blocks Start from here on.
        FHalted = Error;
        return false;
    }
    return true;
}

// Counts passes only, over the time since the first Start: 6 passes in 1,800,000 ms, half an hour,
// give 12. Before the first start or the first pass it is 0.
double TStation::BoardsPerHour() const {
    if (!FSinceFirst.isValid() || FPassed == 0) return 0;
    const double hours = static_cast<double>(FSinceFirst.elapsed()) / 3600000.0;
    return hours > 0 ? FPassed / hours : 0;
}

bool TStation::Running() const {
    for (const auto& run : FRuns)
        if (run->Process != nullptr) return true;
    return false;
}

// False means that no attempt began: no such row, a halted station, a run still under way, or a
// changed image. True means an attempt was made, even if its process could not be started.
bool TStation::Start(int Row) {
    if (Row < 0 || static_cast<std::size_t>(Row) >= FRows.size() || !FHalted.empty()) return false;
    TRun& run = *FRuns[static_cast<std::size_t>(Row)];
    if (run.Process != nullptr) return false;
    // The image checked once at the start could have been replaced since: flashed unchecked, a
    // whole batch would carry it.
    const std::string sha = FileSha256(FFile.Image);
    if (sha != FFile.ImageSha256) {
        FHalted = "the image " + FFile.Image + " has changed since the station started (SHA-256 " +
                  (sha.empty() ? std::string("unreadable") : sha) + ", the station file names " + FFile.ImageSha256 +
                  "). No more boards start: put the right image back and start the station again.";
        // StartAll still goes through its remaining rows after this, but each Start returns at
        // once on FHalted.
        if (OnHalted) OnHalted();
        return false;
    }
    TBoardRow& row = FRows[static_cast<std::size_t>(Row)];
    QDir().mkpath(Q(FFile.BoardLogFolder));
    // Milliseconds in the name, with the board's label before them, give each attempt a log of its
    // own.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    row.BoardLog = Local(QDir(Q(FFile.BoardLogFolder)).filePath(Q(row.Label) + QLatin1Char('-') + stamp + QStringLiteral(".log")));
    // The row is reset before the launch, because a failed launch can call Ended from within
    // start(), and what Ended sets must not be wiped afterwards.
    row.Verdict = TVerdict::Running;
    row.Progress = {};
    row.Identity.clear();
    row.Reason.clear();
    row.Seconds = 0;
    row.Elapsed.start();
    if (!FSinceFirst.isValid()) FSinceFirst.start();

    QStringList arguments = {QStringLiteral("--headless"), QStringLiteral("--port"), Q(row.Port), QStringLiteral("--label"),
                             Q(row.Label), QStringLiteral("--log"), Q(row.BoardLog)};
    for (const std::string& option : FFile.HeadlessOptions()) arguments << Q(option);
    arguments << Q(FFile.Image);
    // Clears the last attempt's leftovers. An old EndedBy would make EndGroup do nothing and turn
    // this run's result into a FAIL.
    run = TRun{};
    // It has no parent: the run owns it until Ended hands it to deleteLater or the destructor
    // deletes it.
    run.Process = new QProcess;
    run.Process->setProgram(FProgram);
    run.Process->setArguments(arguments);
#ifdef Q_OS_UNIX
    // A group of its own: ending it ends whatever the run started too (a reset command), and
    // a terminal's Ctrl-C meant for the station reaches the station only.
    run.Process->setChildProcessModifier([] { ::setpgid(0, 0); });
#endif
    // Connected before start(), so that a failure reported during the launch is not lost.
    connect(run.Process, &QProcess::readyReadStandardError, this, [this, Row] { ReadErr(Row); });
    connect(run.Process, &QProcess::readyReadStandardOutput, this, [this, Row] { ReadOut(Row); });
    connect(run.Process, &QProcess::finished, this,
            [this, Row](int Code, QProcess::ExitStatus Status) { Ended(Row, Code, Status); });
    connect(run.Process, &QProcess::errorOccurred, this, [this, Row](QProcess::ProcessError Error) {
        // QProcess sends no finished signal when the program failed to start, so Ended is called
        // by hand here. A crash does send finished, and handling it here too would be doubling the
        // work.
        if (Error != QProcess::FailedToStart) return;
        TRun& failed = *FRuns[static_cast<std::size_t>(Row)];
        failed.EndedBy = "flashmon could not be started as " + Local(FProgram) + ": " +
                         Local(failed.Process->errorString());
        Ended(Row, -1, QProcess::CrashExit);
    });
    // Silence is measured from the launch, so a run that never prints anything is caught by Watch
    // as well.
    run.LastWord.start();
    run.Process->start();
    if (run.Process == nullptr) return true;  // it could not start: the row has failed already
    run.Pid = run.Process->processId();
#ifdef Q_OS_UNIX
    // Also from this side, so that a Stop at once finds the group made (an error here only
    // means the child has made it already, or has run its program).
    if (run.Pid > 0) ::setpgid(static_cast<pid_t>(run.Pid), static_cast<pid_t>(run.Pid));
#endif
    RowChanged(Row);
    return true;
}

void TStation::StartAll() {
    for (std::size_t i = 0; i < FRows.size(); ++i) Start(static_cast<int>(i));
}

void TStation::Stop(int Row) {
    if (Row < 0 || static_cast<std::size_t>(Row) >= FRows.size()) return;
    if (FRuns[static_cast<std::size_t>(Row)]->Process != nullptr) EndGroup(Row, "stopped by the operator");
}

// Ends a run in two steps, asking first and killing after kTermToKillMs if it is still there. The
// first reason stands: a Stop pressed after Watch has given up on the run changes nothing.
void TStation::EndGroup(int Row, const std::string& Why) {
    TRun& run = *FRuns[static_cast<std::size_t>(Row)];
    if (run.Process == nullptr || !run.EndedBy.empty()) return;
    run.EndedBy = Why;
    EndRun(run.Process, run.Pid, false);
    // The guarded pointer turns null once the process object is deleted, so the late kill does not
    // hit a pid the system may have given to another program.
    QPointer<QProcess> process = run.Process;
    const qint64 pid = run.Pid;
    QTimer::singleShot(kTermToKillMs, this, [process, pid] {
        if (process && process->state() != QProcess::NotRunning) EndRun(process, pid, true);
    });
}

void TStation::Watch() {
    // The run gets its own timeout and a grace on top, in milliseconds, so it can normally report
    // a timeout itself before it counts as hung.
    const qint64 patience = static_cast<qint64>(FFile.TimeoutSeconds + HangGraceSeconds) * 1000;
    for (std::size_t i = 0; i < FRuns.size(); ++i) {
        TRun& run = *FRuns[i];
        if (run.Process == nullptr) continue;
        if (run.EndedBy.empty() && run.LastWord.elapsed() > patience)
            EndGroup(static_cast<int>(i), "the run said nothing for " + std::to_string(patience / 1000) +
                                              " s and was ended (it hung)");
        // Refreshed on every tick, even with no new output, for as long as the run lasts.
        RowChanged(static_cast<int>(i));
    }
}

void TStation::ReadErr(int Row) {
    TRun& run = *FRuns[static_cast<std::size_t>(Row)];
    run.Err += run.Process->readAllStandardError();
    run.LastWord.start();
    TBoardRow& row = FRows[static_cast<std::size_t>(Row)];
    // One read may hold several records or only part of one. Whole lines are taken off the front,
    // and a piece without its line break stays in Err for the next read.
    for (qsizetype end; (end = run.Err.indexOf('\n')) >= 0;) {
        const QByteArray line = run.Err.left(end);
        run.Err.remove(0, end + 1);
        // The result is not needed: a line that is no record leaves the progress as it was.
        TakeProgressLine(std::string_view(line.constData(), static_cast<std::size_t>(line.size())), row.Progress);
    }
    RowChanged(Row);
}

void TStation::ReadOut(int Row) {
    TRun& run = *FRuns[static_cast<std::size_t>(Row)];
    run.Out += run.Process->readAllStandardOutput();
    run.LastWord.start();
    TBoardRow& row = FRows[static_cast<std::size_t>(Row)];
    const QRegularExpression pattern(Q(FFile.IdentityPattern));
    for (qsizetype end; (end = run.Out.indexOf('\n')) >= 0;) {
        const QString line = QString::fromLocal8Bit(run.Out.left(end)).trimmed();
        run.Out.remove(0, end + 1);
        // The first match stands for the whole attempt. Later lines are still taken out of the
        // buffer, just not searched.
        if (!row.Identity.empty() || FFile.IdentityPattern.empty()) continue;
        const QRegularExpressionMatch match = pattern.match(line);
        // The pattern's first group is the identity if it captured, else the whole match: on
        // "SN=A12", SN=(\w+) gives A12 and SN=\w+ gives SN=A12.
        if (match.hasMatch()) row.Identity = Local(match.lastCapturedIndex() >= 1 ? match.captured(1) : match.captured(0));
    }
    if (run.Out.size() > 64 * 1024) run.Out.clear();  // a board that never ends its line
}

// Closes an attempt exactly once: it can be reached from finished and from a failed start, and a
// second call finds Process null and returns.
void TStation::Ended(int Row, int ExitCode, QProcess::ExitStatus Status) {
    TRun& run = *FRuns[static_cast<std::size_t>(Row)];
    if (run.Process == nullptr) return;
    TBoardRow& row = FRows[static_cast<std::size_t>(Row)];
    // Takes what is still unread first, since the failure note or the identity may be in the last
    // output. A process that never started has nothing to read.
    if (run.Process->state() == QProcess::NotRunning && run.Process->error() != QProcess::FailedToStart) {
        ReadErr(Row);
        ReadOut(Row);
    }
    // What the run left behind in its group (a reset command) goes with it.
#ifdef Q_OS_UNIX
    if (!run.EndedBy.empty()) EndRun(nullptr, run.Pid, true);
#endif
    row.Seconds = static_cast<double>(row.Elapsed.elapsed()) / 1000.0;

    TAttemptRecord record;
    // Qt::ISODate writes an offset such as +02:00 only for a time that carries one; plain local
    // time would come out without it.
    record.Time = Local(QDateTime::currentDateTime().toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
                            .toString(Qt::ISODate));
    record.Station = FFile.Name;
    record.Port = row.Port;
    record.Identity = row.Identity;
    record.Image = Local(QFileInfo(Q(FFile.Image)).fileName());
    record.ImageSha256 = FFile.ImageSha256;
    record.Seconds = row.Seconds;
    record.BoardLog = row.BoardLog;
    // Asked before the crash case, because a run killed by the station also reports CrashExit and
    // would lose its real reason.
    if (!run.EndedBy.empty()) {
        record.Verdict = "FAIL";
        record.ExitStatus = -1;
        record.Reason = run.EndedBy;
    } else if (Status == QProcess::CrashExit) {
        record.Verdict = "FAIL";
        record.ExitStatus = -1;
        record.Reason = "the run crashed";
    } else {
        record.ExitStatus = ExitCode;
        record.Verdict = ExitCode == 0 ? "PASS" : "FAIL";
        if (ExitCode != 0)
            record.Reason = row.Progress.Reason.empty() ? "exit status " + std::to_string(ExitCode) : row.Progress.Reason;
    }
    // Ended may be running inside one of this process's own signals, so the object is deleted
    // later, and disconnected so that nothing more arrives from it. The null Process frees the row
    // for the next Start.
    run.Process->disconnect(this);
    run.Process->deleteLater();
    run.Process = nullptr;

    // On the disk before it is shown: a verdict the log does not hold is no verdict.
    std::string error;
    if (!FLogBroken && FLog.Append(record, error)) {
        row.Verdict = record.Verdict == "PASS" ? TVerdict::Pass : TVerdict::Fail;
        row.Reason = record.Reason;
    } else {
        // Only the first failure sets the halt and tells the owner. Runs still under way then end
        // here too, without trying the log again.
        if (!FLogBroken) {
            FLogBroken = true;
            FHalted = error;
            if (OnHalted) OnHalted();
        }
        // Even a board that passed shows as failed here; the verdict it earned is kept in brackets
        // in the reason.
        row.Verdict = TVerdict::Fail;
        row.Reason = "not in the results log (" + record.Verdict + "): test this board again";
    }
    if (row.Verdict == TVerdict::Pass) ++FPassed; else ++FFailed;
    // Only the shown reason gets the exit number; the record is already written without it. With
    // exit code 3 and no note, the row reads "exit 3: exit status 3". Runs that crashed or were
    // ended by the station have -1 and keep their plain reason.
    if (row.Verdict == TVerdict::Fail && record.ExitStatus >= 0 && !FLogBroken)
        row.Reason = "exit " + std::to_string(record.ExitStatus) + ": " + record.Reason;
    RowChanged(Row);
}

}  // namespace flashmon::station
