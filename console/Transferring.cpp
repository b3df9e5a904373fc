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

#include "Monu.h"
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

void TForm1::BuildTransferFace() {
    TransferStatus = new QLabel(StatusBar);
    TransferStatus->setTextFormat(Qt::PlainText);
    StatusBar->addWidget(TransferStatus, 1);
    // Only during a transfer: otherwise Escape is a key for the board.
    FStopKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    FStopKey->setContext(Qt::WindowShortcut);
    FStopKey->setEnabled(false);
    QObject::connect(FStopKey, &QShortcut::activated, this, [this] { AskStopTransfer(false); });
}

void TForm1::TransferUnderWay(bool Running) {
    if (Running == FTransferring) return;  // a refusal before the first byte ends none
    FTransferring = Running;
    if (Running) {
        FQuitAfterTransfer = false;
        const auto now = Clock::now();
        FTransferStart = now;
        FNextStatus = now;
        FNoticeUntil = {};
        // Typed text is not inserted either (it is not sent).
        FMemoWasReadOnly = RxMemo->isReadOnly();
        FMemoMenuPolicy = RxMemo->contextMenuPolicy();
        RxMemo->setReadOnly(true);
        RxMemo->setContextMenuPolicy(Qt::NoContextMenu);
        PortMenu->menuAction()->setEnabled(false);
        LineMenu->menuAction()->setEnabled(false);
        FStopKey->setEnabled(true);
        return;
    }
    if (FAsking) {
        FAsking = false;
        FDialogs.WithdrawQuestion();
    }
    FStopKey->setEnabled(false);
    PortMenu->menuAction()->setEnabled(true);
    LineMenu->menuAction()->setEnabled(true);
    RxMemo->setContextMenuPolicy(FMemoMenuPolicy);
    RxMemo->setReadOnly(FMemoWasReadOnly);
    TransferStatus->clear();
    if (FQuitAfterTransfer) {
        // After the ending has been shown, and the box it may open.
        QueueOnMainThread([self = QPointer<TForm1>(this)] {
            if (self) self->QuitClick(nullptr);
        });
    }
}

void TForm1::TransferProgress(std::int64_t Sent, std::int64_t Total) {
    FSent = Sent;
    FTotal = Total;
    if (!FTransferring) return;
    const auto now = Clock::now();
    if (now >= FNextStatus) {
        ShowTransferStatus(now);
        FNextStatus = now + kStatusEvery;
    }
}

void TForm1::TransferTickNow() {
    // Its ending opens a box: not inside another modal dialog. Shown once the last has closed.
    if (TModalScope::Depth() > 0 && Dialogue().TransferDone()) return;
    Guarded([this] { Dialogue().TransferTick(); });
    AfterBoardLines();
}

void TForm1::ShowTransferStatus(Clock::time_point Now) {
    if (Now < FNoticeUntil) return;
    const double seconds = std::chrono::duration<double>(Now - FTransferStart).count();
    TransferStatus->setText(QString::fromStdString(TransferStatusText(FSent, FTotal, seconds)));
    TransferStatus->setToolTip(QStringLiteral("%1 of %2 bytes on the wire").arg(FSent).arg(FTotal));
}

void TForm1::AskStopTransfer(bool ThenQuit) {
    if (!FTransferring || FAsking) return;
    FAsking = true;
    FAskQuits = ThenQuit;
    // The transfer goes on while the user reads: a loader gives up after seconds of silence.
    FDialogs.Ask(StopTransferQuestion, "&Stop", "&Continue", [this](bool Stop) { StopAnswered(Stop); });
}

void TForm1::StopAnswered(bool Stop) {
    if (!FAsking) return;
    FAsking = false;
    if (!FTransferring || !Stop) return;
    FQuitAfterTransfer = FAskQuits;
    Dialogue().StopTransfer();
}

void TForm1::TransferStopped() {
    const std::string said = std::string(TDownloadDialogue::TransferStoppedText) +
                             ". The board holds a partial image: reset the board to send the whole image again.";
    if (FQuitAfterTransfer) {
        // The window closes: the question has said as much, and no box holds the quit.
        std::fprintf(stderr, "flashmon: %s\n", said.c_str());
        std::fflush(stderr);
        return;
    }
    Inform(said);
}

void TForm1::RefuseDuringTransfer(const char* Text) {
    FDialogs.MessageBeep();
    TransferStatus->setText(QString::fromLatin1(Text));
    FNoticeUntil = Clock::now() + kNoticeFor;
}

}  // namespace flashmon
