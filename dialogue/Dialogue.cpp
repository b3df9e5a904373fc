// The dialogue's receive side: bytes from the port assembled into console lines.
#include "Dialogue.h"

#include <algorithm>

namespace flashmon {

namespace {

// "16 MiB", or the bytes when not whole mebibytes.
std::string SizeText(std::size_t Bytes) {
    constexpr std::size_t kMiB = std::size_t{1024} * 1024;
    if (Bytes >= kMiB && Bytes % kMiB == 0) return std::to_string(Bytes / kMiB) + " MiB";
    return std::to_string(Bytes) + " bytes";
}
}  // namespace

void TDownloadView::Outcome(const TDownloadEvent& Event) {
    switch (Event.Kind) {
        case TDownloadEvent::StageChanged: ShowStatus(Event.Text.c_str()); break;
        case TDownloadEvent::TransferCompleted:
        case TDownloadEvent::TransferError:
        case TDownloadEvent::ImageRefused:
        case TDownloadEvent::EraseRefused: Message(Event.Text); break;
        case TDownloadEvent::BoardReportedComplete:
        case TDownloadEvent::BoardReportedAddressError:
        case TDownloadEvent::DeviceLost: break;
    }
}

void TDownloadDialogue::Start() {
    FView.EnableStart(false);
    FDownloading = true;
    OkayCount = 0;
    EraseCount = 0;
    FAwaitLoader = false;
}

void TDownloadDialogue::Stop() {
    AbortTransfer();
    EndDownload();
}

void TDownloadDialogue::EndDownload() {
    FDownloading = false;
    FView.EnableStart(true);
}

void TDownloadDialogue::Receive(DWORD Count) {
    // Held: the pump reads, at once. The main thread then never waits on the port's lock behind
    // the transfer's writes.
    if (Held()) {
        FQueue.Nudge();
        return;
    }
    // What came while held first: the queue then has room for what the port holds now.
    TakeBacklog();
    if (Held()) return;
    if (Port != nullptr) FQueue.ReadFrom(*Port, Count);
    TakeBacklog();
}

void TDownloadDialogue::Hold(bool On) {
    FHolds += On ? 1 : -1;
    if (FHolds < 0) FHolds = 0;
    UpdatePump();
}

bool TDownloadDialogue::Held() const { return FHolds > 0 || FJob != nullptr; }

void TDownloadDialogue::UpdatePump() {
    if (Held() && Port != nullptr) {
        FQueue.StartPumping(*Port);
    } else if (FQueue.Pumping()) {
        // Returns once no read of the pump is under way: what it read is in the queue, before
        // anything the main thread reads from here on.
        FQueue.StopPumping();
        // What came since its last read had its port event while held, and that event was left
        // to the pump (Receive): no other comes for it, nor, once the port's queue is full, for
        // anything after it. Read now, the reads that follow it come with their events.
        if (Port != nullptr) FQueue.ReadFrom(*Port);
    }
}

void TDownloadDialogue::TakeBacklog() {
    if (FDraining || Held()) return;
    FDraining = true;
    struct TDone {
        TDownloadDialogue& D;
        bool Big;
        ~TDone() {
            D.FDraining = false;
            if (Big && D.BacklogView) D.BacklogView->BacklogEnds();
        }
    } done{*this, false};
    // Far more than a screen of lines: the face may show only the last of them.
    constexpr std::size_t kBigBacklog = std::size_t{256} * 1024;
    const std::size_t waiting = FQueue.Size();
    if (waiting >= kBigBacklog && BacklogView) {
        done.Big = true;
        BacklogView->BacklogStarts(waiting);
    }
    TReceiveQueue::TPiece piece;
    while (!Held() && FQueue.Take(piece)) {
        if (piece.Dropped > 0) ReportDropped(piece.Dropped);
        FPieceStamp = piece.Came;
        std::size_t i = 0;
        // A reaction may hold the dialogue (a transfer started, a message box): the rest of the
        // piece waits in front of the queue.
        while (i < piece.Bytes.size() && !Held()) TakeByte(piece.Bytes[i++]);
        if (i < piece.Bytes.size()) {
            piece.Bytes.erase(0, i);
            piece.Dropped = 0;
            FQueue.PutBack(std::move(piece));
            break;
        }
    }
}

void TDownloadDialogue::ReportDropped(std::uint64_t Bytes) {
    // No line is made of bytes from both sides of the gap: the one it cut ends here.
    if (!FRxLine.empty()) EndRxLine();
    const std::string text =
        std::to_string(Bytes) + " bytes from the board dropped: flashmon was busy too long (sending the image, "
        "or a message waiting to be answered) and kept only the first " + SizeText(BacklogLimit()) +
        " the board sent meanwhile. Answer messages sooner to keep all of it.";
    LogEvent(text);
    FView.ShowLine(std::string(TSessionLog::EventMark) + text);
}

void TDownloadDialogue::EndRxLine() {
    // Shown and handed on as zero-terminated text.
    const std::string line(FRxLine.c_str());
    if (Log) Log->Line(line, LineStamp());  // first: nothing shown is ever missing from it
    FView.ShowLine(line);
    ReportBoardLine(line);
    if (FDownloading) ProcessLine(line.c_str());
    FRxLine.clear();
    FLineStarted = false;
}

void TDownloadDialogue::LogEvent(const std::string& Text) {
    if (Log) Log->Event(Text);
}

}  // namespace flashmon
