// The dialogue's receive side: bytes from the port assembled into console lines.
#include "Dialogue.h"

#include <algorithm>

namespace flashmon {

namespace {
constexpr DWORD kReceiveBufferSize = 4096;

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

void TDownloadDialogue::Arm() {
    FView.EnableStart(false);
    Downloading = true;
    OkayCount = 0;
    EraseCount = 0;
}

void TDownloadDialogue::Receive(DWORD Count) {
    struct TReceiving {
        int& Depth;
        explicit TReceiving(int& D) : Depth(D) { ++Depth; }
        ~TReceiving() { --Depth; }
    } receiving(FReceiving);
    // Pumped before this event: read before anything the port holds now.
    DrainBacklog();
    char buffer[kReceiveBufferSize];
    // Count can exceed the buffer: take the queue in pieces, never more than the buffer holds.
    DWORD remaining = Count;
    while (remaining > 0) {
        const DWORD piece = std::min(remaining, kReceiveBufferSize);
        const std::int32_t n = Port->Read(buffer, piece);
        if (n <= 0) break;
        for (std::int32_t i = 0; i < n; ++i) TakeByte(buffer[i]);
        // What a reaction pumped while this piece was in hand came after it, and before what
        // the port holds now. Taken here, so that nothing waits for an event that may not come.
        DrainBacklog();
        // A short read means the queue ran dry; do not wait for bytes that are not there.
        if (static_cast<DWORD>(n) < piece) break;
        remaining -= static_cast<DWORD>(n);
    }
}

void TDownloadDialogue::Pump() {
    if (Port == nullptr) return;
    // What waits now, no more: a line that never pauses must not keep the caller here, and a
    // read of an empty queue would wait for its time-out.
    const std::int32_t waiting = Port->InQueCount();
    if (waiting <= 0) return;
    char buffer[kReceiveBufferSize];
    for (DWORD remaining = static_cast<DWORD>(waiting); remaining > 0;) {
        const DWORD piece = std::min(remaining, kReceiveBufferSize);
        const std::int32_t n = Port->Read(buffer, piece);
        if (n <= 0) return;
        KeepInBacklog(buffer, static_cast<std::size_t>(n));
        if (static_cast<DWORD>(n) < piece) return;
        remaining -= static_cast<DWORD>(n);
    }
}

void TDownloadDialogue::TakeBacklog() {
    if (FReceiving == 0) DrainBacklog();
}

void TDownloadDialogue::KeepInBacklog(const char* Bytes, std::size_t Count) {
    const std::size_t held = FBacklog.size() - FBacklogHead;
    const std::size_t kept = std::min(Count, held < BacklogLimit ? BacklogLimit - held : 0);
    if (kept > 0) {
        // What has been handled goes before the string grows (it is being handled when a
        // reaction pumps): memory stays near the limit.
        if (FBacklogHead > 0 && FBacklog.size() + kept > FBacklog.capacity()) {
            FBacklog.erase(0, FBacklogHead);
            FBacklogHead = 0;
        }
        FBacklog.append(Bytes, kept);
        FBacklogIn += kept;
    }
    if (kept < Count) {
        const std::uint64_t dropped = Count - kept;
        if (!FGaps.empty() && FGaps.back().At == FBacklogIn)
            FGaps.back().Bytes += dropped;
        else
            FGaps.push_back({FBacklogIn, dropped});
    }
}

void TDownloadDialogue::DrainBacklog() {
    // A reaction to a line taken here may pump: it appends behind, and is taken in turn. The
    // byte is copied out first, as the append may move the string.
    for (;;) {
        while (!FGaps.empty() && FGaps.front().At == FBacklogOut) {
            const std::uint64_t dropped = FGaps.front().Bytes;
            FGaps.pop_front();
            ReportDropped(dropped);
        }
        if (FBacklogHead >= FBacklog.size()) break;
        const char byte = FBacklog[FBacklogHead++];
        ++FBacklogOut;
        TakeByte(byte);
    }
    FBacklogHead = 0;
    FBacklog.clear();
    // A large backlog's memory goes back once it has been handled.
    if (FBacklog.capacity() > kReceiveBufferSize * 16) std::string().swap(FBacklog);
}

void TDownloadDialogue::ReportDropped(std::uint64_t Bytes) {
    // No line is made of bytes from both sides of the gap: the one it cut ends here.
    if (!FRxLine.empty()) EndRxLine();
    const std::string text =
        std::to_string(Bytes) + " bytes from the board dropped: flashmon was busy too long (sending the image, "
        "or a message waiting to be answered) and kept only the first " + SizeText(BacklogLimit) +
        " the board sent meanwhile. Answer messages sooner to keep all of it.";
    LogEvent(text);
    FView.ShowLine(std::string(TSessionLog::EventMark) + text);
}

void TDownloadDialogue::EndRxLine() {
    // Shown and handed on as zero-terminated text.
    const std::string line(FRxLine.c_str());
    if (Log) Log->Line(line);  // first: nothing shown is ever missing from it
    FView.ShowLine(line);
    ReportBoardLine(line);
    if (Downloading) ProcessLine(line.c_str());
    FRxLine.clear();
}

void TDownloadDialogue::LogEvent(const std::string& Text) {
    if (Log) Log->Event(Text);
}

}  // namespace flashmon
