// The boot loader's prompts and their one-byte answers.
#include <cstring>

#include "Dialogue.h"

namespace flashmon {

namespace {

bool Contains(const char* Line, const char* Keyword) { return std::strstr(Line, Keyword) != nullptr; }

}  // namespace

void TDownloadDialogue::ProcessLine(const char* Line) {
    // Each test stands on its own: one line can trigger several. The command byte goes out
    // before the status changes; write results are not examined.
    if (Contains(Line, "vmfltot")) {
        const char space = 0x20;
        Port->Write(&space, 1);
        Status("Send 0x20");
    }
    if (Contains(Line, "started")) {
        const char erase = 'E';
        Port->Write(&erase, 1);
        Status("Erase start !");
        ++EraseCount;
        if (EraseCount == 4) {
            FView.Beep();
            FView.Message("Can not erase!");
            return;
        }
    }
    if (Contains(Line, "OKAY")) {
        ++OkayCount;
        if (OkayCount == 1) {
            const char load = 'L';
            Port->Write(&load, 1);
            Status("Download start");
        }
    }
    if (Contains(Line, "error") && Contains(Line, "address")) {
        const char erase = 'E';
        Port->Write(&erase, 1);
        Status("Erase start !");
    }
    if (Contains(Line, "Now")) SendHexFile();
    if (Contains(Line, "Flash") && Contains(Line, "rom")) SendHexFile();
    if (Contains(Line, "Program") && Contains(Line, "complete")) {
        Status("Programming complete");
        Downloading = false;
        FView.EnableStart(true);
    }
}

}  // namespace flashmon
