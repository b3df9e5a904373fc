// The image transfer as the window shows it: the status bar's label, the stop question, and
// what is refused while the image goes out.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>

class QLabel;
class QShortcut;

namespace flashmon {

class TForm1;

class TTransferFace {
public:
    explicit TTransferFace(TForm1& Form);

    static constexpr const char* StopTransferQuestion = "Stop the transfer? The board will hold a partial image.";
    static constexpr const char* KeysNotSentText = "Keys are not sent during a transfer";
    // The status bar's label: the transfer's percentage, rate and time left, or why something
    // was refused during it; empty outside a transfer.
    QLabel* Status = nullptr;
    // From the image's first byte until the transfer has ended, however.
    bool Transferring() const { return FTransferring; }

    // The dialogue's news: the image goes out, or no longer does; its bytes on the wire.
    void UnderWay(bool Running);
    void Progress(std::int64_t Sent, std::int64_t Total);
    // The transfer's thread has news: its progress, or its ending.
    void TickNow();
    // Asks whether to stop the transfer, without holding it; ThenQuit: Quit or the close box.
    void AskStop(bool ThenQuit);
    // The Outcome of a transfer the user stopped.
    void Stopped();
    // A beep, and Text in the status bar for a few seconds.
    void Refuse(const char* Text);

private:
    using Clock = std::chrono::steady_clock;
    void StopAnswered(bool Stop);
    void ShowStatus(Clock::time_point Now);

    TForm1& FForm;
    bool FTransferring = false;
    bool FAsking = false;    // the stop question is open
    bool FAskQuits = false;  // ... and was asked by Quit or the close box
    bool FQuitAfterTransfer = false;
    bool FMemoWasReadOnly = false;
    Qt::ContextMenuPolicy FMemoMenuPolicy = Qt::DefaultContextMenu;
    QShortcut* FStopKey = nullptr;
    std::int64_t FSent = 0;
    std::int64_t FTotal = 0;
    Clock::time_point FStart, FNextStatus, FNoticeUntil;
};

}  // namespace flashmon
