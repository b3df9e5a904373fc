#include "Headless.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "Comm.h"
#include "Connection.h"
#include "Dialogue.h"
#include "HeadlessProgress.h"
#include "PortOpen.h"
#include "ResetPulse.h"
#include "SessionLog.h"
#include "StopSignals.h"
#include "Thread.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace flashmon {

const char* HeadlessExitCodesText() {
    return "Exit status with --headless:\n"
           "  0    the transfer completed (\"Transfer Compelete\"); with --wait-complete, the\n"
           "       board then said its programming is complete\n"
           "  2    a bad command line, or an option the port cannot carry out: --flow rtscts or\n"
           "       --reset-dtr on a port with no modem lines (socket://, a pseudo-terminal, an\n"
           "       RFC 2217 server that does not drive or report the line)\n"
           "  3    the port could not be opened\n"
           "  4    the image could not be opened, or was refused before a byte went out\n"
           "  5    a transfer error (\"Transfer Error(<stage>)\"); with --wait-complete, also\n"
           "       the board's own refusal of the image (its line with \"error\" and \"address\")\n"
           "  6    the board could not erase (\"Can not erase!\")\n"
           "  7    the port's device went away (unplugged, or a network port's connection lost)\n"
           "  8    time-out: no prompt and no progress for --timeout seconds (the reset command's\n"
           "       run does not count; the board's lines while it runs or while it programs\n"
           "       under --wait-complete do)\n"
           "  9    the --reset-command could not be started, ended with a status other than 0, or\n"
           "       did not end within --reset-timeout, before the transfer began (after that, the\n"
           "       run ends as the transfer does, with a note)\n"
           "  10   the image could not be read part-way through the transfer: the board holds part\n"
           "       of it (standard error says how many bytes had gone out)\n"
           "  130  interrupted by SIGINT or SIGTERM (the port is closed first)\n"
           "A reader of standard output or error that goes away early (| head) does not stop\n"
           "the run: that stream is written no more, and the run ends with its usual status.\n";
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a failed transfer waits for the port's report of a gone device before it counts as
// the board's fault.
constexpr int kLostReportWaitMs = 500;

const char* ExitName(int Code) {
    switch (Code) {
        case hxCompleted: return "completed";
        case hxUsage: return "bad command line";
        case hxPortNotOpened: return "port not opened";
        case hxImageRefused: return "image not opened or refused";
        case hxTransferError: return "transfer error";
        case hxEraseGivenUp: return "erase given up";
        case hxDeviceGone: return "device gone";
        case hxTimeOut: return "time-out";
        case hxResetFailed: return "reset command failed";
        case hxImagePartlySent: return "image read failed mid-transfer";
        case hxInterrupted: return "interrupted";
        default: return "?";
    }
}

// The run's name for the stage a prompt starts.
const char* StageName(TDownloadEvent::TStage Stage) {
    switch (Stage) {
        case TDownloadEvent::TStage::Loader: return "loader";
        case TDownloadEvent::TStage::Erase: return "erase";
        case TDownloadEvent::TStage::Load: return "load";
        case TDownloadEvent::TStage::Complete: return "complete";
    }
    return "?";
}

// What a note about an outcome may draw on.
struct TNoteFacts {
    const TDownloadEvent& Event;
    const THeadlessOptions& Options;
    std::string Device;
    bool TransferFailed;  // a transfer error came first
    bool Draining;        // the image was sent; the port was letting the last bytes go
};
using TNote = std::string (*)(const TNoteFacts&);

// How the run is shown an outcome of the dialogue.
enum class TShown : std::uint8_t { Status, Message, Nothing };
constexpr int kGoesOn = -1;

// How the run takes each outcome of the dialogue: the stage it leaves the run at (nullptr: the
// event's own stage, or as it was), how it is shown, the exit status it ends the run with, and
// the note said before that status. When each applies, and the endings that wait (for the port
// to drain, for the board's report, for the port's report of a gone device), are in
// THeadlessFace::Outcome.
struct TOutcomeRule {
    TDownloadEvent::TKind Kind;
    bool Stopped;  // TransferError: stopped on request
    const char* Stage;
    TShown Shown;
    int Exit;
    TNote Note;
    bool PartlySent = false;  // ImageRefused: some of the image had gone out (a read failed mid-transfer)
};

constexpr TOutcomeRule kOutcomeRules[] = {
    {TDownloadEvent::StageChanged, false, nullptr, TShown::Status, kGoesOn, nullptr},
    {TDownloadEvent::TransferCompleted, false, "transferred", TShown::Message, hxCompleted, nullptr},
    {TDownloadEvent::TransferError, false, "failed", TShown::Message, hxTransferError,
     [](const TNoteFacts&) -> std::string {
         return "the board did not take the byte (stage in the message above); check the line and the board, "
                "then rerun.";
     }},
    // Stopped on request: the run is ending already.
    {TDownloadEvent::TransferError, true, nullptr, TShown::Message, kGoesOn, nullptr},
    {TDownloadEvent::ImageRefused, false, "failed", TShown::Message, hxImageRefused,
     [](const TNoteFacts& F) -> std::string {
         const std::string& image = F.Options.Image;
         if (!F.Event.OpenFailed) return "the image " + image + " was refused (see above); nothing was sent.";
         if (F.Event.OpenError == EISDIR) {
             return "the image " + image +
                    " is a folder, not an image file. Name an image file (default os.hex.tmp in the current folder).";
         }
         return "cannot open the image " + image + ": " + std::strerror(F.Event.OpenError) +
                ". Name an existing image file (default os.hex.tmp in the current folder).";
     }},
    // The board holds part of the image: not "nothing was sent".
    {TDownloadEvent::ImageRefused, false, "failed", TShown::Message, hxImagePartlySent,
     [](const TNoteFacts& F) -> std::string {
         return "the image " + F.Options.Image + " could not be read part-way through the transfer: " +
                std::to_string(F.Event.Sent) +
                " bytes of it had gone out, so the board holds part of the image. Check the file and the disk it is "
                "on, then rerun to send the whole image.";
     },
     true},
    {TDownloadEvent::EraseRefused, false, "failed", TShown::Message, hxEraseGivenUp,
     [](const TNoteFacts&) -> std::string {
         return "the board could not erase its flash; check its flash and power, then rerun.";
     }},
    {TDownloadEvent::BoardReportedComplete, false, "complete", TShown::Nothing, hxCompleted, nullptr},
    // The loader refused what it was sent; the download has ended by now, so nothing answers it.
    {TDownloadEvent::BoardReportedAddressError, false, "failed", TShown::Nothing, hxTransferError,
     [](const TNoteFacts& F) -> std::string {
         return "the board refused the image: \"" + F.Event.Text +
                "\". Check the image's addresses against the board's flash, then rerun.";
     }},
    {TDownloadEvent::DeviceLost, false, nullptr, TShown::Nothing, hxDeviceGone,
     [](const TNoteFacts& F) -> std::string {
         if (F.TransferFailed) {
             return "the device " + F.Device + " is gone: the transfer stopped there. Plug it in or bring its "
                    "connection back, and rerun.";
         }
         if (F.Draining) {
             return "the device " + F.Device + " went away before the board had taken the end of the image. Plug "
                    "it in or bring its connection back, and rerun.";
         }
         return "the device " + F.Device + " is gone (unplugged, re-enumerated or its connection lost). Plug it "
                "in or bring its connection back, and rerun.";
     }},
};

const TOutcomeRule& RuleFor(const TDownloadEvent& Event) {
    for (const TOutcomeRule& rule : kOutcomeRules) {
        if (rule.Kind == Event.Kind && rule.Stopped == Event.Stopped && rule.PartlySent == (Event.Sent > 0)) return rule;
    }
    return kOutcomeRules[0];  // every kind has its row
}

// Where a headless run has got to. The exit status, once chosen, says the run has ended,
// whichever of these it ended in.
enum class TPhase : std::uint8_t {
    Waiting,        // for the boot loader's prompts (the reset command may be running)
    Sending,        // the image's first byte was about to go out: the board was reset by then
    Failing,        // a byte could not go out: the port's report of a gone device may follow
    Draining,       // the image has left the host: the port lets the last bytes go, the board has its say
    AwaitingBoard,  // (--wait-complete) the image has been sent: the board's word on its programming ends the run
};

class THeadlessFace final : public TDownloadView {
public:
    THeadlessFace(const THeadlessOptions& Options, QCoreApplication& App)
        : FOptions(Options), FApp(App), FLastActivity(Clock::now()), FProgress(Options.Progress, Options.Label) {}

    TDownloadDialogue Dialogue{*this};
    TComm* Port = nullptr;
    // Called once as the run ends, before its last line.
    std::function<void()> BeforeEnd;

    bool Finished() const { return FExit.has_value(); }
    int Code() const { return FExit.value_or(hxCompleted); }

    // Ends the run with Code; the first ending counts. Nothing more goes to the board.
    void Finish(int Code, const std::string& Why) {
        if (FExit) return;
        FExit = Code;
        // A transfer under way stops before its next byte.
        Dialogue.Stop();
        if (!Why.empty()) Note(Why);
        // What still runs for the run says its own end before the run's last line.
        if (BeforeEnd) BeforeEnd();
        FProgress.Exit(FStage, Code, ExitName(Code));
        // Queued: the loop may not run yet, and the dialogue finishes its step first.
        QMetaObject::invokeMethod(&FApp, [this, Code] { FApp.exit(Code); }, Qt::QueuedConnection);
    }

    // Ends the run outside the download's course (the log cannot be opened, an error left the
    // setting up): the note alone, with no exit line. It overrides an ending already chosen.
    void Abandon(int Code, const std::string& Why) {
        Note(Why);
        FExit = Code;
    }

    // SIGINT or SIGTERM.
    void Interrupted(const char* Signal) {
        Finish(hxInterrupted, std::string("interrupted by ") + Signal + ": the port is closed.");
    }

    // One of flashmon's own lines on standard error.
    void Note(const std::string& Text) { FProgress.Note(FStage, Text); }

    // A status of the run's own (connecting), shown as the dialogue's are.
    void ShowStatus(const char* Text) override {
        Touch();
        FProgress.Status(FStage, Text);
    }

    void Touch() { FLastActivity = Clock::now(); }

    // The reset command runs (its run is no inactivity) or has ended. It runs beside the
    // phases, not as one of them.
    void ResetRunning(bool Running) {
        FResetRunning = Running;
        Touch();
    }
    // The image's first byte was about to go out: the board was reset by then.
    bool TransferBegan() const { return FPhase != TPhase::Waiting; }

    // Called a few times a second by the event loop.
    void Watch() {
        if (Finished()) return;
        if (FPhase == TPhase::Draining) {
            // Closing the port drops what it still holds: wait until the bytes have gone and
            // the board has had its say.
            const auto now = Clock::now();
            const bool quiet = now - FLastLine >= std::chrono::seconds(1) && Port->OutQueCount() <= 0;
            if (quiet || now - FDrainStart > std::chrono::seconds(10)) Finish(hxCompleted, {});
            return;
        }
        if (FResetRunning) Touch();  // the reset command's own bound applies meanwhile
        if (FOptions.TimeoutSeconds > 0 &&
            Clock::now() - FLastActivity > std::chrono::seconds(FOptions.TimeoutSeconds)) {
            Finish(hxTimeOut, "time-out: no prompt and no progress for " + std::to_string(FOptions.TimeoutSeconds) +
                                  " s (stage: " + FStage + "). Reset the board, check the port and its wiring, or "
                                  "give a longer --timeout.");
            return;
        }
    }

    // The component's report that the port's device has gone (unplugged, re-enumerated, its
    // network connection lost): the one sign of it, on every kind of port.
    void DeviceLost() {
        // Noticed by the port before the transfer's own ending reached this loop: told after it,
        // in the order a user reads them (the failed byte, then the device gone).
        if (Dialogue.Transferring() && !Finished()) {
            FLostWhileSending = true;
            return;
        }
        Outcome({TDownloadEvent::DeviceLost, {}});
    }

    // TDownloadView
    void Outcome(const TDownloadEvent& Event) override {
        const bool boardReport = Event.Kind == TDownloadEvent::BoardReportedComplete ||
                                 Event.Kind == TDownloadEvent::BoardReportedAddressError;
        // The board's report counts only after the transfer: the download has ended by then,
        // so the dialogue only shows it.
        if (boardReport && FPhase != TPhase::AwaitingBoard) return;
        if (Finished() && (boardReport || Event.Kind == TDownloadEvent::DeviceLost)) return;
        // A transfer stopped because the run had ended: the run has said its last word.
        if (Finished() && Event.Kind == TDownloadEvent::TransferError && Event.Stopped) return;
        const bool transferEnded = Event.Kind == TDownloadEvent::TransferCompleted ||
                                   Event.Kind == TDownloadEvent::TransferError ||
                                   Event.Kind == TDownloadEvent::ImageRefused;
        struct TLostAfter {
            THeadlessFace& Face;
            bool Due;
            ~TLostAfter() {
                if (!Due || !Face.FLostWhileSending) return;
                Face.FLostWhileSending = false;
                Face.Outcome({TDownloadEvent::DeviceLost, {}});
            }
        } lostAfter{*this, transferEnded};
        const TOutcomeRule& rule = RuleFor(Event);
        if (rule.Shown != TShown::Nothing) Touch();
        if (rule.Stage != nullptr) {
            FStage = rule.Stage;
        } else if (Event.Kind == TDownloadEvent::StageChanged) {
            FStage = StageName(Event.Stage);
        }
        if (rule.Shown == TShown::Status) {
            FProgress.Status(FStage, Event.Text);
        } else if (rule.Shown == TShown::Message) {
            FProgress.Message(FStage, Event.Text, std::exchange(FBeep, false));
        }
        const std::string note =
            rule.Note ? rule.Note({Event, FOptions, Port ? Port->DeviceName() : std::string(),
                                   FPhase == TPhase::Failing, FPhase == TPhase::Draining})
                      : std::string();
        switch (Event.Kind) {
            case TDownloadEvent::StageChanged:
                if (FPhase == TPhase::AwaitingBoard && Event.Stage == TDownloadEvent::TStage::Complete)
                    Finish(hxCompleted, {});
                return;
            case TDownloadEvent::TransferCompleted:
                // The dialogue has ended the download: no prompt is answered from here on.
                if (!FOptions.WaitComplete) {
                    // Ends once the port has let the last bytes go (Watch).
                    FPhase = TPhase::Draining;
                    FDrainStart = FLastLine = Clock::now();
                } else {
                    FPhase = TPhase::AwaitingBoard;
                    Note("waiting for the board to say its programming is complete");
                }
                return;
            case TDownloadEvent::TransferError:
                if (rule.Exit == kGoesOn) return;
                // A write that met a gone device has its report queued by now, and a device that
                // went while the write waited is reported by the port's worker: both reach the
                // loop within moments. Until then nothing more goes to the board.
                FPhase = TPhase::Failing;
                Dialogue.Stop();
                QTimer::singleShot(kLostReportWaitMs, &FApp, [this, code = rule.Exit, note] { Finish(code, note); });
                return;
            default:
                if (rule.Exit != kGoesOn) Finish(rule.Exit, note);
                return;
        }
    }

    void ShowLine(const std::string& Line) override {
        FLastLine = Clock::now();
        // A board that talks while it is being reset, or while it programs what it was sent,
        // is at work.
        if (FResetRunning || FPhase == TPhase::AwaitingBoard) Touch();
        std::string out = FProgress.Prefix();
        if (FOptions.Timestamps) out += LocalTimestamp(Dialogue.LineStamp()) + " ";
        out += Line;
        out += '\n';
        FProgress.ClearBar();
        FOut.Write(out);
    }

    void StepProgress() override {}
    void EnableStart(bool) override {}
    void Beep() override { FBeep = true; }
    void TransferFinished() override {}

    void TransferProgress(std::int64_t Sent, std::int64_t Total) override {
        if (Finished()) return;  // nothing after the run's last word
        FLastActivity = Clock::now();
        if (FPhase == TPhase::Waiting) FPhase = TPhase::Sending;
        if (Sent == 0) FStage = "transfer";
        FProgress.Transfer(Sent, Total, FLastActivity, FStage);
    }

private:
    const THeadlessOptions& FOptions;
    QCoreApplication& FApp;
    TOutput FOut{stdout};
    TPhase FPhase = TPhase::Waiting;
    // Where the run stands as its lines and records name it: the dialogue's stages among them.
    std::string FStage = "waiting";
    std::optional<int> FExit;  // chosen: the run has ended
    // A message's beep, marked in its record.
    bool FBeep = false;
    bool FResetRunning = false;
    // The port's report of a gone device, held until the transfer's ending has been told.
    bool FLostWhileSending = false;
    Clock::time_point FDrainStart;
    Clock::time_point FLastLine;
    Clock::time_point FLastActivity;
    THeadlessProgress FProgress;
};

// The --reset-command, run with the system's shell in a process group of its own once the run
// waits for the boot loader. What it prints becomes the run's notes (standard output stays the
// board's). It has a bound of its own (--reset-timeout), and the run's --timeout does not count
// while it runs. Cut off (its bound, or the run ending first), its whole group is ended, not the
// shell alone, and a note says so: a tool the shell started must not go on switching the board
// afterwards, and whoever reads the run must know the switching may be half done (on Windows,
// where there is no such group, the shell alone is ended). Its failure
// before the transfer began ends the run with hxResetFailed; after, the board was evidently reset,
// and the run goes on to the transfer's own end (the last lines drained), with a note.
class TResetCommand {
public:
    TResetCommand(const THeadlessOptions& Options, THeadlessFace& Face, TDownloadDialogue& Dialogue)
        : FCommand(Options.ResetCommand), FTimeoutSeconds(Options.ResetTimeoutSeconds), FFace(Face),
          FDialogue(Dialogue) {}
    ~TResetCommand() {
        if (FProcess.state() != QProcess::NotRunning) EndGroup();
    }
    TResetCommand(const TResetCommand&) = delete;
    TResetCommand& operator=(const TResetCommand&) = delete;

    void Start() {
        FProcess.setProcessChannelMode(QProcess::MergedChannels);
        FProcess.setStandardInputFile(QProcess::nullDevice());
#ifndef _WIN32
        // A group of its own: ended whole, whatever the shell has started.
        FProcess.setChildProcessModifier([] { ::setsid(); });
#endif
        QObject::connect(&FProcess, &QProcess::readyReadStandardOutput, &FProcess, [this] {
            while (FProcess.canReadLine()) NoteOutput(FProcess.readLine());
        });
        QObject::connect(&FProcess, &QProcess::started, &FProcess, [this] { FGroup = FProcess.processId(); });
        QObject::connect(&FProcess, &QProcess::finished, &FProcess, [this](int Code, QProcess::ExitStatus Status) {
            NoteOutput(FProcess.readAll());
            FFace.ResetRunning(false);
            if (FCutOff) return;  // said by whoever cut it off
            if (Status == QProcess::NormalExit && Code == 0) {
                FFace.Note("reset command done");
                FDialogue.LogEvent("reset command done");
                return;
            }
            const std::string how =
                Status == QProcess::CrashExit ? "was killed" : "ended with exit status " + std::to_string(Code);
            FDialogue.LogEvent("reset command " + how);
            Failed("the reset command " + how + " (" + FCommand + ")",
                   "Check the command and what it switches, or reset the board by hand and rerun without "
                   "--reset-command.");
        });
        QObject::connect(&FProcess, &QProcess::errorOccurred, &FProcess, [this](QProcess::ProcessError Error) {
            if (Error != QProcess::FailedToStart) return;
            FFace.ResetRunning(false);
            FDialogue.LogEvent("reset command not started");
            Failed("the reset command could not be started (" + FProcess.errorString().toStdString() + "): " + FCommand,
                   "Check that the system's shell can run it, then rerun.");
        });
        FTimer.setSingleShot(true);
        QObject::connect(&FTimer, &QTimer::timeout, &FProcess, [this] {
            if (FProcess.state() == QProcess::NotRunning) return;
            EndGroup();
            FFace.ResetRunning(false);
            FDialogue.LogEvent("reset command timed out");
            Failed("the reset command did not end within " + std::to_string(FTimeoutSeconds) +
                       " s (--reset-timeout) and was ended with every process it started, so what it switches may be "
                       "left half done, such as a board without power (" + FCommand + ")",
                   "Check what it waits for, or give it a longer --reset-timeout, then rerun.");
        });
        FFace.ResetRunning(true);
        FTimer.start(std::chrono::seconds(FTimeoutSeconds));
#ifdef _WIN32
        FProcess.start(QStringLiteral("cmd.exe"), {QStringLiteral("/d"), QStringLiteral("/c"), QString::fromStdString(FCommand)});
#else
        FProcess.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromStdString(FCommand)});
#endif
    }

    // The run ends: a command still running is ended with its group, and the note says so.
    void EndWithRun() {
        FTimer.stop();
        if (FProcess.state() == QProcess::NotRunning) return;
        EndGroup();
        FFace.ResetRunning(false);
        FDialogue.LogEvent("reset command cut off");
        FFace.Note("the reset command was still running as the run ended: it was ended with every process it started, "
                   "so what it switches may be left half done, such as a board without power (" + FCommand + ")");
    }

private:
    static constexpr int kGraceMs = 1000;

    void NoteOutput(QByteArray Line) {
        while (!Line.isEmpty() && (Line.back() == '\n' || Line.back() == '\r')) Line.chop(1);
        if (!Line.isEmpty()) FFace.Note("reset command: " + Line.toStdString());
    }

    void Failed(const std::string& What, const std::string& Advice) {
        if (!FFace.TransferBegan()) {
            FFace.Finish(hxResetFailed, What + ". " + Advice);
            return;
        }
        FFace.Note(What + ", after the transfer had begun: the run goes on and ends as the transfer does.");
    }

    // Ends the whole group: SIGTERM, then SIGKILL for whatever is left after a grace.
    void EndGroup() {
        FCutOff = true;
#ifndef _WIN32
        // The group is the shell's own pid (it called setsid before its command ran); asked here,
        // not only from the started signal, which a busy loop may not have delivered yet.
        if (FGroup <= 0) FGroup = FProcess.processId();
        if (FGroup > 0) {
            const auto group = static_cast<pid_t>(-FGroup);
            ::kill(group, SIGTERM);
            const auto until = Clock::now() + std::chrono::milliseconds(kGraceMs);
            while (Clock::now() < until) {
                if (FProcess.state() != QProcess::NotRunning) FProcess.waitForFinished(20);
                if (FProcess.state() == QProcess::NotRunning && ::kill(group, 0) != 0) break;
                if (FProcess.state() == QProcess::NotRunning) QThread::msleep(20);
            }
            ::kill(group, SIGKILL);
        }
#endif
        if (FProcess.state() != QProcess::NotRunning) {
            FProcess.kill();
            FProcess.waitForFinished(kGraceMs);
        }
    }

    const std::string FCommand;
    const int FTimeoutSeconds;
    THeadlessFace& FFace;
    TDownloadDialogue& FDialogue;
    QProcess FProcess;
    QTimer FTimer;
    qint64 FGroup = 0;
    bool FCutOff = false;  // ended by us: its end is no failure of its own
};

// The port's hand-overs and the transfer's news run in the run's event loop, as the window's run
// in its own, for as long as the run lasts.
class THandOvers {
public:
    THandOvers(QCoreApplication& App, THeadlessFace& Face) {
        SetWakeMainThread([&App, &Face] {
            QMetaObject::invokeMethod(&App, [&Face] {
                try {
                    CheckSynchronize();
                } catch (const std::exception& e) {
                    // The worker has been released already; the run goes on, as the window does.
                    Face.Note(std::string("error: ") + e.what());
                }
            }, Qt::QueuedConnection);
        });
        // The transfer runs on its own thread and reports to this loop: one queued call at a time.
        TDownloadDialogue& dialogue = Face.Dialogue;
        auto tickPosted = std::make_shared<std::atomic<bool>>(false);
        dialogue.OnTransferWake = [&App, &dialogue, tickPosted] {
            if (tickPosted->exchange(true)) return;
            QMetaObject::invokeMethod(&App, [&dialogue, tickPosted] {
                *tickPosted = false;
                dialogue.TransferTick();
            }, Qt::QueuedConnection);
        };
    }
    ~THandOvers() { SetWakeMainThread(nullptr); }
    THandOvers(const THandOvers&) = delete;
    THandOvers& operator=(const THandOvers&) = delete;
};

// The session log, when one is asked for. One that cannot be opened ends the run.
std::unique_ptr<TSessionLog> OpenLog(THeadlessFace& Face, const THeadlessOptions& Options) {
    if (Options.LogFile.empty()) return nullptr;
    std::string error;
    std::unique_ptr<TSessionLog> log = TSessionLog::Open(Options.LogFile, Options.Timestamps, error);
    if (log) {
        Face.Dialogue.Log = log.get();
    } else {
        Face.Abandon(hxUsage, "cannot open the log " + Options.LogFile + ": " + error +
                                  ". Name a file in a folder you can write to.");
    }
    return log;
}

// The board's port as designed, on the port and line the command line names.
void MakePort(THeadlessFace& Face, TComm& Port, const THeadlessOptions& Options) {
    TDownloadDialogue& dialogue = Face.Dialogue;
    LoadComponentSettings(Port, PortDesign, [&dialogue](TComm& Comm, std::string_view Event, std::string_view Method) {
        if (Event != "OnRxChar" || Method != "Comm1RxChar") return false;
        Comm.OnRxChar = [&dialogue](TObject*, DWORD Count) { dialogue.Receive(Count); };
        return true;
    });
    Port.OnDeviceLost = [&Face](TObject*) { Face.DeviceLost(); };
    if (!Options.Port.empty()) Port.SetDeviceName(Options.Port);
    ApplyLineChoices(Port, Options.Line);
}

// Opens the board's port and says how that went: the status, the note and the session log.
// False when the run has ended here.
bool OpenBoardPort(THeadlessFace& Face, TComm& Port, const TStopSignals& Stop) {
    TDownloadDialogue& dialogue = Face.Dialogue;
    TPortConnection connection(Port, [&dialogue](const std::string& Text) { dialogue.LogEvent(Text); });
    connection.SettingsAdvice = " (--baud, --framing and --flow choose others), then rerun.";
    const TPortConnection::TAttempt attempt = connection.Connect();
    if (Stop.Noted()) {
        // Noted while the open waited (a network port's connect takes up to 3 s).
        Face.Interrupted(Stop.NotedName());
    } else if (attempt.Refusal == TOpenRefusal::FlowControl) {
        // The --flow asked for cannot work on this port: the command line's to change.
        Face.ShowStatus(TPortConnection::NotConnectedText);
        Face.Finish(hxUsage, "--flow: " + attempt.Reason);
    } else if (!attempt.Connected) {
        Face.ShowStatus(TPortConnection::NotConnectedText);
        Face.Finish(hxPortNotOpened, "could not connect: " + attempt.Reason);
    } else {
        Face.ShowStatus(TPortConnection::ConnectedText);
    }
    return !Face.Finished();
}

// --reset-dtr: a pulse on DTR resets the board. A port that cannot drive DTR at all ends the run
// (the command line's to change); a pulse that fails is only noted: the board can be reset by hand.
void ResetByDtr(QCoreApplication& App, THeadlessFace& Face, TComm& Port) {
    // DTR is on since the open: raising it again touches nothing, and tells whether the port
    // can drive it at all.
    try {
        Port.SetDTRState(true);
    } catch (const std::exception& e) {
        if (const std::string cannot = CannotDriveLines(Port, e); !cannot.empty()) {
            Face.Finish(hxUsage, "--reset-dtr: " + cannot +
                                     ". Reset the board another way (by hand, or a power switch or relay with "
                                     "--reset-command) and rerun without --reset-dtr.");
            return;
        }
    }
    try {
        PulseResetLine(
            Port, TResetLine::DTR,
            [&App](int Ms, std::function<void()> Then) { QTimer::singleShot(Ms, &App, std::move(Then)); },
            [&Face](const std::string& Why) { Face.Note("could not raise DTR again: " + Why); });
    } catch (const std::exception& e) {
        Face.Note(std::string("could not pulse DTR (") + e.what() + "); reset the board by hand.");
    }
}

// The armed run's event loop, until its end: the reset command, the watch for time-outs and a
// drained port, then a transfer still under way stopped and its end waited for (and logged)
// before the port closes.
void RunLoop(QCoreApplication& App, THeadlessFace& Face, const THeadlessOptions& Options) {
    // The farm's reset (a power switch, a relay) once the prompts are answered.
    std::unique_ptr<TResetCommand> reset;
    if (!Options.ResetCommand.empty()) {
        reset = std::make_unique<TResetCommand>(Options, Face, Face.Dialogue);
        Face.BeforeEnd = [&reset] { reset->EndWithRun(); };
        reset->Start();
    }
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &App, [&Face] { Face.Watch(); });
    watch.start(250);
    App.exec();
    Face.BeforeEnd = nullptr;
    Face.Dialogue.AbortTransfer();
    Face.Dialogue.WaitForTransfer();
}

// The part of the run that holds the board's port: open it, reset the board, answer its prompts
// until the run ends, close it. SIGINT and SIGTERM end the run meanwhile.
void RunOnPort(QCoreApplication& App, THeadlessFace& Face, const THeadlessOptions& Options) {
    const TStopSignals stop(App, [&Face](const char* Signal) { Face.Interrupted(Signal); });
    TDownloadDialogue& dialogue = Face.Dialogue;
    TComm port(nullptr);
    Face.Port = &port;
    dialogue.Port = &port;
    try {
        MakePort(Face, port, Options);
        if (OpenBoardPort(Face, port, stop)) {
            if (Options.ResetDtr) ResetByDtr(App, Face, port);
            if (!Face.Finished()) {
                // Armed, as the window after Start: the prompts are answered from here on.
                dialogue.Start();
                Face.Note("waiting for the boot loader's prompts on " + port.DeviceName() +
                          (Options.ResetCommand.empty() ? " (reset the board)"
                                                        : " (resetting it with the reset command)"));
                RunLoop(App, Face, Options);
            }
        }
    } catch (const std::exception& e) {
        Face.Abandon(port.Enabled() ? hxTransferError : hxPortNotOpened, std::string("error: ") + e.what());
    }
    dialogue.Shutdown();
    if (port.Enabled()) port.Close();
    dialogue.LogEvent("closed " + port.DeviceName());
    Face.Port = nullptr;
    dialogue.Port = nullptr;
}

}  // namespace

int RunHeadless(int Argc, char** Argv, const THeadlessOptions& Options) {
    QCoreApplication app(Argc, Argv);
    QCoreApplication::setApplicationName(QStringLiteral("flashmon"));
    SetMainThreadToCurrent();
    THeadlessFace face(Options, app);
    const THandOvers handOvers(app, face);
    face.Dialogue.HexFileName = Options.Image;
    const std::unique_ptr<TSessionLog> log = OpenLog(face, Options);
    // Refused before the board is touched: a script learns at once that the image is wrong.
    if (!face.Finished()) {
        if (const std::optional<TDownloadEvent> refusal = face.Dialogue.ImageRefusal()) face.Outcome(*refusal);
    }
    if (!face.Finished()) RunOnPort(app, face, Options);
    return face.Code();
}

}  // namespace flashmon
