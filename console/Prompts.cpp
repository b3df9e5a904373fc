// The boot loader's prompts and their one-byte answers.
#include <QPushButton>
#include <cstring>

#include "Monu.h"

namespace flashmon {

namespace {

bool Contains(const char* Line, const char* Keyword) { return std::strstr(Line, Keyword) != nullptr; }

}  // namespace

void TForm1::ProcessLine(const char* Line) {
    // Each test stands on its own: one line can trigger several. The command byte goes out
    // before the status changes; write results are not examined.
    if (Contains(Line, "vmfltot")) {
        const char space = 0x20;
        Comm1->Write(&space, 1);
        SetStatus("Send 0x20");
    }
    if (Contains(Line, "started")) {
        const char erase = 'E';
        Comm1->Write(&erase, 1);
        SetStatus("Erase start !");
        ++EraseCount;
        if (EraseCount == 4) {
            FDialogs.MessageBeep();
            FDialogs.Information("Can not erase!");
            return;
        }
    }
    if (Contains(Line, "OKAY")) {
        ++OkayCount;
        if (OkayCount == 1) {
            const char load = 'L';
            Comm1->Write(&load, 1);
            SetStatus("Download start");
        }
    }
    if (Contains(Line, "error") && Contains(Line, "address")) {
        const char erase = 'E';
        Comm1->Write(&erase, 1);
        SetStatus("Erase start !");
    }
    if (Contains(Line, "Now")) SendHexFile();
    if (Contains(Line, "Flash") && Contains(Line, "rom")) SendHexFile();
    if (Contains(Line, "Program") && Contains(Line, "complete")) {
        SetStatus("Programming complete");
        Downloading = false;
        Connect->setEnabled(true);
    }
}

}  // namespace flashmon
