// The boot loader's prompts and their one-byte answers, and what its lines report. Every word
// the dialogue looks for in a board's line is here, and only here.
#include <cstring>

#include "Dialogue.h"

namespace flashmon {

namespace {

// A line says a prompt when it holds each of its words.
struct TPromptWords {
    const char* First;
    const char* Second = nullptr;
};

constexpr TPromptWords kLoaderBanner{"vmfltot"};
constexpr TPromptWords kEraseStarted{"started"};
constexpr TPromptWords kOkay{"OKAY"};
constexpr TPromptWords kAddressError{"error", "address"};
constexpr TPromptWords kSendNow{"Now"};
constexpr TPromptWords kFlashRom{"Flash", "rom"};
constexpr TPromptWords kProgrammed{"Program", "complete"};

bool Contains(const char* Line, const char* Keyword) { return std::strstr(Line, Keyword) != nullptr; }

bool Says(const char* Line, const TPromptWords& Words) {
    return Contains(Line, Words.First) && (Words.Second == nullptr || Contains(Line, Words.Second));
}

// The board's loader takes one command byte per prompt.
void SendCommand(TComm& Port, char Command) { Port.Write(&Command, 1); }

}  // namespace

void TDownloadDialogue::Reached(TDownloadEvent::TStage Stage, const char* Text) {
    TDownloadEvent event{TDownloadEvent::StageChanged, Text};
    event.Stage = Stage;
    FView.Outcome(event);
}

void TDownloadDialogue::ReportBoardLine(const std::string& Line) {
    if (Says(Line.c_str(), kProgrammed)) {
        FView.Outcome({TDownloadEvent::BoardReportedComplete, Line});
    } else if (Says(Line.c_str(), kAddressError)) {
        FView.Outcome({TDownloadEvent::BoardReportedAddressError, Line});
    }
}

void TDownloadDialogue::ProcessLine(const char* Line) {
    if (OnProcessLine) OnProcessLine(Line);
    RunTests(Line, 1);
}

void TDownloadDialogue::RunTests(const std::string& Text, int First) {
    using TStage = TDownloadEvent::TStage;
    const char* const Line = Text.c_str();
    // Each test stands on its own: one line can trigger several. The command byte goes out
    // before the status changes; write results are not examined.
    const auto AnswerErase = [this] {
        SendCommand(*Port, 'E');
        Reached(TStage::Erase, "Erase start !");
    };
    if (First <= 1 && Says(Line, kLoaderBanner)) {
        FAwaitLoader = false;
        SendCommand(*Port, 0x20);
        Reached(TStage::Loader, "Send 0x20");
    }
    if (First <= 2 && Says(Line, kEraseStarted)) {
        AnswerErase();
        ++EraseCount;
        if (EraseCount == 4) {
            FView.Beep();
            FView.Outcome({TDownloadEvent::EraseRefused, "Can not erase!"});
            return;
        }
    }
    if (First <= 3 && Says(Line, kOkay)) {
        ++OkayCount;
        if (OkayCount == 1) {
            SendCommand(*Port, 'L');
            Reached(TStage::Load, "Download start");
        }
    }
    // After a stop the board complains of the image it was cut off in; answering with an erase
    // would start a download nobody asked for. Its next prompt starts afresh.
    if (First <= 4 && Says(Line, kAddressError) && !FAwaitLoader) {
        AnswerErase();
    }
    // A transfer runs on its own thread: the rest of the line is taken up once it has ended,
    // as if it had run here.
    if (First <= 5 && Says(Line, kSendNow)) {
        SendHexFile();
        if (FJob) {
            FResume.emplace(Text, 6);
            return;
        }
    }
    if (First <= 6 && Says(Line, kFlashRom)) {
        SendHexFile();
        if (FJob) {
            FResume.emplace(Text, 7);
            return;
        }
    }
    if (Says(Line, kProgrammed)) {
        Reached(TStage::Complete, "Programming complete");
        EndDownload();
    }
}

}  // namespace flashmon
