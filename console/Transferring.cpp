// The image transfer as the window shows it. The transfer runs on a thread of its own (see
// TDownloadDialogue::SendHexFile) and tells the window of its progress and its ending through
// TransferTickNow; the window's event loop is never held, so it paints, answers the desktop and
// takes Quit, and no dialog the user opens can stall the line. What would touch the port
// meanwhile is refused with a word in the status bar: Start, File Open, the Port and Line menus
// (even one that was already open), typed keys.
#include <QAction>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QShortcut>
#include <QStatusBar>
#include <cstdio>

#include "Transferring.h"

#include "LineMenu.h"
#include "Monu.h"
#include "PortMenu.h"
#include "Thread.h"

namespace flashmon {

namespace {
using Clock = std::chrono::steady_clock;
// The rate and time left change every few bytes: redrawn this often they stay readable.
constexpr auto kStatusEvery = std::chrono::milliseconds(250);
// How long a refusal stays in the status bar before the progress comes back.
constexpr auto kNoticeFor = std::chrono::seconds(3);
}  // namespace

std::string TransferStatusText(std::int64_t Sent, std::int64_t Total, double Seconds) {
    const int percent = Total > 0 ? static_cast<int>(Sent * 100 / Total) : 100;
    // Short enough to sit beside the port's state in the status bar; the byte counts are in
    // the label's tooltip.
    std::string text = "Sending the image: " + std::to_string(percent) + "%";
    // The first bytes fill the line's buffers at once: a rate taken over them says nothing of the
    // line (as in the headless progress).
    if (Seconds < 0.25 || Sent <= 0) return text;
    const double rate = static_cast<double>(Sent) / Seconds;
    const auto left = static_cast<long long>(static_cast<double>(Total - Sent) / rate + 0.5);
    char tail[64];
    std::snprintf(tail, sizeof tail, ", %.0f bytes/s, %lld:%02lld left", rate, left / 60, left % 60);
    return text + tail;
}

TTransferFace::TTransferFace(TForm1& Form) : FForm(Form) {
    Status = new QLabel(Form.StatusBar);
    Status->setTextFormat(Qt::PlainText);
    Form.StatusBar->addWidget(Status, 1);
    // Only during a transfer: otherwise Escape is a key for the board.
    FStopKey = new QShortcut(QKeySequence(Qt::Key_Escape), &Form);
    FStopKey->setContext(Qt::WindowShortcut);
    FStopKey->setEnabled(false);
    QObject::connect(FStopKey, &QShortcut::activated, &Form, [this] { AskStop(false); });
}

void TTransferFace::UnderWay(bool Running) {
    if (Running == FTransferring) return;  // a refusal before the first byte ends none
    FTransferring = Running;
    if (Running) {
        FQuitAfterTransfer = false;
        const auto now = Clock::now();
        FStart = now;
        FNextStatus = now;
        FNoticeUntil = {};
        // Typed text is not inserted either (it is not sent).
        FMemoWasReadOnly = FForm.RxMemo->isReadOnly();
        FMemoMenuPolicy = FForm.RxMemo->contextMenuPolicy();
        FForm.RxMemo->setReadOnly(true);
        FForm.RxMemo->setContextMenuPolicy(Qt::NoContextMenu);
        FForm.PortMenu->Menu->menuAction()->setEnabled(false);
        FForm.LineMenu->Menu->menuAction()->setEnabled(false);
        FStopKey->setEnabled(true);
        return;
    }
    if (FAsking) {
        FAsking = false;
        FForm.FDialogs.WithdrawQuestion();
    }
    FStopKey->setEnabled(false);
    FForm.PortMenu->Menu->menuAction()->setEnabled(true);
    FForm.LineMenu->Menu->menuAction()->setEnabled(true);
    FForm.RxMemo->setContextMenuPolicy(FMemoMenuPolicy);
    FForm.RxMemo->setReadOnly(FMemoWasReadOnly);
    Status->clear();
    if (FQuitAfterTransfer) {
        // After the ending has been shown, and the box it may open.
        QueueOnMainThread([self = QPointer<TForm1>(&FForm)] {
            if (self) self->QuitClick(nullptr);
        });
    }
}

void TTransferFace::Progress(std::int64_t Sent, std::int64_t Total) {
    FSent = Sent;
    FTotal = Total;
    if (!FTransferring) return;
    const auto now = Clock::now();
    if (now >= FNextStatus) {
        ShowStatus(now);
        FNextStatus = now + kStatusEvery;
    }
}

void TTransferFace::TickNow() {
    // Its ending opens a box: not inside another modal dialog. Shown once the last has closed.
    if (TModalScope::Depth() > 0 && FForm.Dialogue().TransferDone()) return;
    FForm.Guarded([this] { FForm.Dialogue().TransferTick(); });
    FForm.AfterBoardLines();
}

void TTransferFace::ShowStatus(Clock::time_point Now) {
    if (Now < FNoticeUntil) return;
    const double seconds = std::chrono::duration<double>(Now - FStart).count();
    Status->setText(QString::fromStdString(TransferStatusText(FSent, FTotal, seconds)));
    Status->setToolTip(QStringLiteral("%1 of %2 bytes on the wire").arg(FSent).arg(FTotal));
}

void TTransferFace::AskStop(bool ThenQuit) {
    if (!FTransferring || FAsking) return;
    FAsking = true;
    FAskQuits = ThenQuit;
    // The transfer goes on while the user reads: a loader gives up after seconds of silence.
    FForm.FDialogs.Ask(StopTransferQuestion, "&Stop", "&Continue", [this](bool Stop) { StopAnswered(Stop); });
}

void TTransferFace::StopAnswered(bool Stop) {
    if (!FAsking) return;
    FAsking = false;
    if (!FTransferring || !Stop) return;
    FQuitAfterTransfer = FAskQuits;
    FForm.Dialogue().StopTransfer();
}

void TTransferFace::Stopped() {
    const std::string said = std::string(TDownloadDialogue::TransferStoppedText) +
                             ". The board holds a partial image: reset the board to send the whole image again.";
    if (FQuitAfterTransfer) {
        // The window closes: the question has said as much, and no box holds the quit.
        std::fprintf(stderr, "flashmon: %s\n", said.c_str());
        std::fflush(stderr);
        return;
    }
    FForm.Inform(said);
}

void TTransferFace::Refuse(const char* Text) {
    FForm.FDialogs.MessageBeep();
    Status->setText(QString::fromLatin1(Text));
    FNoticeUntil = Clock::now() + kNoticeFor;
}

}  // namespace flashmon
