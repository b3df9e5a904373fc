// What the dialogue tells its faces: each outcome as a kind with its stage, its step or the
// board's line, so that a face never reads it back out of a display text. A dialogue of the
// test's own on Com1, with a view that keeps what it is told.
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

class RecordingView : public TDownloadView {
public:
    std::vector<std::string> Told;
    std::vector<std::string> Lines;

    void Outcome(const TDownloadEvent& Event) override { Told.push_back(Describe(Event)); }
    void ShowLine(const std::string& Line) override { Lines.push_back(Line); }
    void StepProgress() override {}
    void EnableStart(bool) override {}
    void Beep() override {}

private:
    static std::string Describe(const TDownloadEvent& E) {
        using K = TDownloadEvent;
        switch (E.Kind) {
            case K::StageChanged: {
                static const char* const stages[] = {"loader", "erase", "load", "complete"};
                return std::string("stage ") + stages[static_cast<int>(E.Stage)] + ": " + E.Text;
            }
            case K::TransferCompleted: return "completed: " + E.Text;
            case K::TransferError: {
                static const char* const steps[] = {"none", "first Loop", "second Loop", "CR"};
                return std::string("error at ") + steps[static_cast<int>(E.Step)] + (E.Stopped ? ", stopped" : "") +
                       ": " + E.Text;
            }
            case K::ImageRefused:
                return std::string("image refused") + (E.OpenFailed ? ", not opened (" + std::to_string(E.OpenError) + ")" : "") +
                       ": " + E.Text;
            case K::EraseRefused: return "erase refused: " + E.Text;
            case K::BoardReportedComplete: return "board complete: " + E.Text;
            case K::BoardReportedAddressError: return "board address error: " + E.Text;
            case K::DeviceLost: return "device lost";
        }
        return "?";
    }
};

class OutcomeTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // The port's bytes are the test's dialogue's alone.
        Form->Comm1->OnRxChar = [](TObject*, DWORD) {};
    }
    // Sends Bytes from the board and has Dialogue take them.
    void Feed(TDownloadDialogue& Dialogue, const std::string& Bytes) {
        Target->Send(Bytes);
        ASSERT_TRUE(SpinUntil([&] { return Form->Comm1->InQueCount() == std::int32_t(Bytes.size()); }));
        Dialogue.Receive(static_cast<DWORD>(Bytes.size()));
    }
};

TEST_F(OutcomeTest, BoardLinesAndPrompts) {
    struct Case {
        const char* Name;
        bool Downloading;
        std::string Board;
        std::vector<std::string> Told;
    } cases[] = {
        {"not downloading: only the board's report", false, "Program complete\r",
         {"board complete: Program complete"}},
        {"downloading: the report, then the download ends", true, "Program complete\r",
         {"board complete: Program complete", "stage complete: Programming complete"}},
        {"an address error is answered with an erase", true, "error at address 0x100\r",
         {"board address error: error at address 0x100", "stage erase: Erase start !"}},
        {"loader, erase, load; a second OKAY starts nothing", true, "vmfltot\rstarted\rOKAY\rOKAY\r",
         {"stage loader: Send 0x20", "stage erase: Erase start !", "stage load: Download start"}},
        {"the fourth erase is given up", true, "started\rstarted\rstarted\rstarted\r",
         {"stage erase: Erase start !", "stage erase: Erase start !", "stage erase: Erase start !",
          "stage erase: Erase start !", "erase refused: Can not erase!"}},
        {"complete and an address error on one line: complete", false, "Program complete, error address\r",
         {"board complete: Program complete, error address"}},
        {"a line of other words tells nothing", true, "Programming... address\r", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RecordingView view;
        TDownloadDialogue dialogue(view);
        dialogue.Port = Form->Comm1;
        if (c.Downloading) dialogue.Start();
        Feed(dialogue, c.Board);
        EXPECT_EQ(view.Told, c.Told);
        Target->TakeAll();
    }
}

TEST_F(OutcomeTest, TransferEndings) {
    // One record: 'S', '1' (the leading characters), one pair, the carriage return.
    const std::string image = WriteFile("image.hex", "S1AB\n");
    struct Case {
        const char* Name;
        std::string Image;
        int WritesBeforeRefusal;  // -1: none refused
        std::string Told;
    } cases[] = {
        {"every byte out", image, -1, "completed: Transfer Compelete"},
        {"a leading character refused", image, 1, "error at first Loop: Transfer Error(first Loop)"},
        {"a pair refused", image, 2, "error at second Loop: Transfer Error(second Loop)"},
        {"the carriage return refused", image, 3, "error at CR: Transfer Error(CR)"},
        {"no such image", image + ".missing", -1,
         "image refused, not opened (" + std::to_string(ENOENT) + "): FILE open Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RecordingView view;
        TDownloadDialogue dialogue(view);
        dialogue.Port = Form->Comm1;
        dialogue.HexFileName = c.Image;
        Services.RefuseWritesAfter(c.WritesBeforeRefusal);
        dialogue.SendHexFile();
        Services.RefuseWritesAfter(-1);
        EXPECT_EQ(view.Told, std::vector<std::string>{c.Told});
        Target->TakeAll();
    }
}

// Stop ends the transfer between two image lines, on the transfer's own thread, and arms the
// download afresh: the board's complaint about the cut image is shown and not answered, and
// its next reset runs the whole dialogue again (space, E, L, the image).
TEST_F(OutcomeTest, StopEndsBetweenLinesAndArmsTheDownloadAfresh) {
    const std::string line = "S1AB0102\n";  // on the wire: S 1 AB 01 02 CR
    std::string text;
    for (int i = 0; i < 40; ++i) text += line;
    RecordingView view;
    TDownloadDialogue dialogue(view);
    dialogue.Port = Form->Comm1;
    dialogue.HexFileName = WriteFile("stop.hex", text);
    std::atomic<int> wakes{0};
    dialogue.OnTransferWake = [&] { ++wakes; };
    dialogue.Start();
    Feed(dialogue, "OKAY\r");  // "L" goes out; one OKAY counted
    ASSERT_EQ(Target->Take(1), "L");
    dialogue.EraseCount = 2;
    Services.MicrosecondsPerByte = 2000;  // a slow line: the stop lands in the middle
    dialogue.SendHexFile();
    ASSERT_TRUE(dialogue.Transferring());
    ASSERT_TRUE(SpinUntil([&] { return Services.Written >= 8; }));
    dialogue.StopTransfer();
    dialogue.WaitForTransfer();
    Services.MicrosecondsPerByte = 0;
    EXPECT_FALSE(dialogue.Transferring());
    ASSERT_FALSE(view.Told.empty());
    EXPECT_EQ(view.Told.back(), "error at first Loop, stopped: Transfer stopped");
    const std::string wire = Target->TakeAll();
    const std::string record = std::string("S1\xAB\x01\x02\r", 6);
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.size() % record.size(), 0u) << "whole records only";
    EXPECT_LT(wire.size(), 40 * record.size());
    for (std::size_t at = 0; at < wire.size(); at += record.size()) EXPECT_EQ(wire.substr(at, record.size()), record);
    EXPECT_TRUE(dialogue.Downloading);
    EXPECT_EQ(dialogue.OkayCount, 0);
    EXPECT_EQ(dialogue.EraseCount, 0);

    // The loader gives up on the cut image: shown, not answered.
    view.Told.clear();
    Feed(dialogue, "Download error in record 9 at address 0x00000010: no data\r");
    EXPECT_EQ(Target->TakeAll(), "");
    // The reset: the whole dialogue again, the image whole.
    Feed(dialogue, "vmfltot\r");
    EXPECT_EQ(Target->Take(1), " ");
    Feed(dialogue, "Erase started\r");
    EXPECT_EQ(Target->Take(1), "E");
    Feed(dialogue, "Erase OKAY\r");
    EXPECT_EQ(Target->Take(1), "L");
    Feed(dialogue, "Send Now\r");
    dialogue.WaitForTransfer();
    EXPECT_EQ(Target->Collect(40 * record.size()).size(), 40 * record.size());
    EXPECT_EQ(view.Told.back(), "completed: Transfer Compelete");
    EXPECT_GT(wakes.load(), 0);
}

}  // namespace
}  // namespace flashmon::test
