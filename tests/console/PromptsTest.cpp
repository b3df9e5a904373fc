// The boot loader's prompts: lines in, one-byte answers, status texts and dialogs out.
#include <QLabel>
#include <QPushButton>

#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

using PromptsTest = ConsoleTest;

// Shortest image that shows the conversion: the first two characters of a line go out as they are,
// each later hex pair becomes one byte, and the line end becomes CR. So "AB01\n" leaves as 41 42
// 01 0d.
const std::string kImage = "AB01\n";
const std::string kImageOnWire = "\x41\x42\x01\x0d";
constexpr const char* kConnected = "Connected, Press reset key";

// Feeds lines straight to ProcessLine, past the port's receive path, and checks all that an answer
// can change. Rules are matched inside the line and more than one can fire: "started: error at
// address 0" sends E twice, once for "started" and once for "error" with "address", but counts one
// erase. The fourth "started" ends its line early, so a "Now" behind it sends no image.
TEST_F(PromptsTest, LinesAreAnswered) {
    struct Case {
        const char* Name;
        std::vector<std::string> Lines;
        std::string Sent;
        // The last text set; kConnected here means that no rule wrote a status.
        std::string Status;
        std::vector<std::string> Shown;  // beeps and dialogs, in order
        // Counts "started" lines, not the E bytes sent: "error at address 0" sends an E and leaves
        // this at 0.
        std::int32_t EraseCount;
        std::int32_t OkayCount;
        bool Downloading;
        // The counters as the lines find them (Start leaves both 0), so that keeping or
        // clearing them shows.
        std::int32_t EraseBefore = 0;
        std::int32_t OkayBefore = 0;
    } cases[] = {
        {"vmfltot inside a word", {"xxvmfltotyy"}, " ", "Send 0x20", {}, 0, 0, true},
        {"started", {"erase started"}, "E", "Erase start !", {}, 1, 0, true},
        {"OKAY", {"OKAY"}, "L", "Download start", {}, 0, 1, true},
        {"a second OKAY is only counted", {"OKAY", "OKAY"}, "L", "Download start", {}, 0, 2, true},
        {"okay in lower case", {"okay"}, "", kConnected, {}, 0, 0, true},
        {"error and address", {"error at address 0"}, "E", "Erase start !", {}, 0, 0, true},
        {"Error with a capital E", {"Error at address 0"}, "", kConnected, {}, 0, 0, true},
        {"started with error and address", {"started: error at address 0"}, "EE", "Erase start !",
         {}, 1, 0, true},
        {"the fourth started warns", {"started", "started", "started", "started"}, "EEEE",
         "Erase start !", {"beep", "info:Can not erase!"}, 4, 0, true},
        {"a fifth started does not", {"started", "started", "started", "started", "started"},
         "EEEEE", "Erase start !", {"beep", "info:Can not erase!"}, 5, 0, true},
        {"the fourth started stops the line", {"started", "started", "started", "started Now"},
         "EEEE", "Erase start !", {"beep", "info:Can not erase!"}, 4, 0, true},
        {"Now sends the image", {"Now"}, kImageOnWire, kConnected,
         {"beep", "info:Transfer Compelete"}, 2, 0, false, 2, 3},
        {"now in lower case", {"now"}, "", kConnected, {}, 0, 0, true},
        {"Flash and from", {"Flash from host"}, kImageOnWire, kConnected,
         {"beep", "info:Transfer Compelete"}, 2, 0, false, 2, 3},
        {"Now, Flash and rom: two transfers", {"Now Flash rom"}, kImageOnWire + kImageOnWire,
         kConnected, {"beep", "info:Transfer Compelete", "beep", "info:Transfer Compelete"}, 0, 0,
         false},
        {"OKAY then Now on one line", {"OKAY Now"}, "L" + kImageOnWire, "Download start",
         {"beep", "info:Transfer Compelete"}, 0, 0, false},
        {"programming complete", {"Programming complete"}, "", "Programming complete", {}, 2, 3,
         false, 2, 3},
        {"a transfer, then complete", {"Now Program complete"}, kImageOnWire, "Programming complete",
         {"beep", "info:Transfer Compelete"}, 2, 0, false, 2, 3},
        {"an empty line", {""}, "", kConnected, {}, 0, 0, true},
    };
    Form->Dialogue().HexFileName = WriteFile("image.hex", kImage);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // One window serves all cases, and some of them end the download, so each case starts a
        // new one. This must come before the counters are set, since Start zeroes them.
        Form->ConnectClick(nullptr);
        Form->Dialogue().EraseCount = c.EraseBefore;
        Form->Dialogue().OkayCount = c.OkayBefore;
        // Without this a status left by the case before could pass for this one's.
        Form->lblMessage->setText(kConnected);
        Dialogs.Log.clear();
        for (const std::string& line : c.Lines) {
            Form->ProcessLine(line.c_str());
            Settle();
        }
        EXPECT_EQ(Target->Collect(c.Sent.size()), c.Sent);
        EXPECT_EQ(Form->Status().toStdString(), c.Status);
        EXPECT_EQ(Dialogs.Log, c.Shown);
        EXPECT_EQ(Form->Dialogue().EraseCount, c.EraseCount);
        // A transfer clears this count but keeps the erase count: 2 and 3 become 2 and 0 after
        // "Now", while "Programming complete" alone leaves 2 and 3.
        EXPECT_EQ(Form->Dialogue().OkayCount, c.OkayCount);
        EXPECT_EQ(Form->Dialogue().Downloading, c.Downloading);
        EXPECT_EQ(Form->Connect->isEnabled(), !c.Downloading);
    }
}

// Here the lines come through the port, so receiving, line assembly and ProcessLine run together.
// Each answer is taken before the next line is sent, which ties it to its prompt.
TEST_F(PromptsTest, ABootFromResetToCompleteOverTheLine) {
    Form->Dialogue().HexFileName = WriteFile("image.hex", "S00600004844521B\nS1070000DEADBEEFBC\n");
    QTest::mouseClick(Form->Connect, Qt::LeftButton);
    Receive("Boot vmfltot 1.0\r\n");
    EXPECT_EQ(Target->Take(1), " ");
    Receive("Erase started\r\n");
    EXPECT_EQ(Target->Take(1), "E");
    Receive("OKAY\r\n");
    EXPECT_EQ(Target->Take(1), "L");
    EXPECT_EQ(Form->Status(), "Download start");
    Receive("Send Now\r\n");
    // The length is given because the image holds zero bytes: built from the bare literal, the
    // string would end after "S0\x06". The records take 10 and 11 bytes.
    const std::string image("S0\x06\x00\x00\x48\x44\x52\x1b\r"  // a byte per pair, then CR
                            "S1\x07\x00\x00\xde\xad\xbe\xef\xbc\r",
                            21);
    EXPECT_EQ(Target->Take(image.size()), image);
    Settle();
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep", "info:Transfer Compelete"}));
    // The transfer ended the download: the loader's last word is shown, not answered.
    EXPECT_FALSE(Form->Dialogue().Downloading);
    EXPECT_TRUE(Form->Connect->isEnabled());
    // Drops the lines processed so far, so that an empty list below proves the last line never
    // reached ProcessLine.
    Form->Processed.clear();
    Receive("Program complete\r\n");
    EXPECT_EQ(MemoLines().back(), "Program complete");
    EXPECT_TRUE(Form->Processed.empty());
}

}  // namespace
}  // namespace flashmon::test
