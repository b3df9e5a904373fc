// The dialogue's receive side: bytes from the port assembled into console lines.
#include "Dialogue.h"

#include <algorithm>

namespace flashmon {

// Unit initialisation: the console line starts empty.
std::string RxLine;

namespace {
constexpr DWORD kReceiveBufferSize = 4096;
}  // namespace

void TDownloadDialogue::Arm() {
    FView.EnableStart(false);
    Downloading = true;
    OkayCount = 0;
    EraseCount = 0;
}

void TDownloadDialogue::Receive(DWORD Count) {
    char buffer[kReceiveBufferSize];
    // Count can exceed the buffer: take the queue in pieces, never more than the buffer holds.
    DWORD remaining = Count;
    while (remaining > 0) {
        const DWORD piece = std::min(remaining, kReceiveBufferSize);
        const std::int32_t n = Port->Read(buffer, piece);
        if (n <= 0) break;
        for (std::int32_t i = 0; i < n; ++i) {
            const char byte = buffer[i];
            if (byte == '\n') continue;
            if (byte == '\r') {
                EndRxLine();
                continue;
            }
            RxLine += byte;
            if (RxLine.size() >= RxLineLimit) EndRxLine();
        }
        // A short read means the queue ran dry; do not wait for bytes that are not there.
        if (static_cast<DWORD>(n) < piece) break;
        remaining -= static_cast<DWORD>(n);
    }
}

void TDownloadDialogue::EndRxLine() {
    // Shown and handed on as zero-terminated text.
    const std::string line(RxLine.c_str());
    if (Log) Log->Line(line);  // first: nothing shown is ever missing from it
    FView.ShowLine(line);
    if (Downloading) ProcessLine(line.c_str());
    RxLine.clear();
}

void TDownloadDialogue::LogEvent(const std::string& Text) {
    if (Log) Log->Event(Text);
}

}  // namespace flashmon
