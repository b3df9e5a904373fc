// The image transfer: the bytes on the wire, the messages, and the progress bar.
#include <QApplication>
#include <QProgressBar>
#include <QPushButton>

#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

class TransferTest : public ConsoleTest {
protected:
    // Starts a download and runs one transfer of a file holding Content.
    void Transfer(const std::string& Content) {
        Form->HexFileName = WriteFile("image.hex", Content);
        Transfer();
    }
    void Transfer() {
        Form->ConnectClick(nullptr);
        Form->EraseCount = 2;
        Form->OkayCount = 1;
        Dialogs.Log.clear();
        Form->SendHexFile();
    }
    void ExpectCompleted() {
        EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep", "info:Transfer Compelete"}));
        EXPECT_FALSE(Form->Downloading);
        EXPECT_TRUE(Form->Connect->isEnabled());
        EXPECT_EQ(Form->OkayCount, 0);
        EXPECT_EQ(Form->EraseCount, 2);
    }
    void ExpectFailed(const std::vector<std::string>& Shown) {
        EXPECT_EQ(Dialogs.Log, Shown);
        EXPECT_TRUE(Form->Downloading);
        EXPECT_FALSE(Form->Connect->isEnabled());
        EXPECT_EQ(Form->OkayCount, 1);
        EXPECT_EQ(Form->EraseCount, 2);
    }
    static std::string Bytes(std::initializer_list<int> Values) {
        std::string out;
        for (int v : Values) out += static_cast<char>(v);
        return out;
    }
};

TEST_F(TransferTest, LinesGoOutInCompactForm) {
    const std::string ones(248, '1');
    std::string longLineOnWire = "AB" + std::string(98, '\x11') + "\x10\r";  // a piece of 199
    longLineOnWire += "11" + std::string(24, '\x11') + "\x10\r";             // then the rest
    struct Case {
        const char* Name;
        std::string Content;
        std::string Sent;
    } cases[] = {
        {"pairs to bytes", "AB0102ff\n", Bytes({0x41, 0x42, 0x01, 0x02, 0xFF, 0x0D})},
        {"CR LF", "AB0102ff\r\n", Bytes({0x41, 0x42, 0x01, 0x02, 0xFF, 0x0D})},
        {"last line without LF", "AB10", Bytes({0x41, 0x42, 0x10, 0x0D})},
        {"leading characters only", "AB\n", Bytes({0x41, 0x42, 0x0D})},
        {"empty line", "\n", Bytes({0x0A, 0x00, 0x0D})},
        {"a lone X", "X", Bytes({0x58, 0x00, 0x0D})},
        {"odd pair and a stray character", "S1A\nS2xF\n", Bytes({0x53, 0x31, 0xA0, 0x0D, 0x53, 0x32, 0x0F, 0x0D})},
        {"250 characters", "AB" + ones + "\n", longLineOnWire},
        {"Ctrl-Z ends the data", "AB01\nCD02\x1a" "EF03\n", Bytes({0x41, 0x42, 0x01, 0x0D, 0x43, 0x44, 0x02, 0x0D})},
        {"empty file", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Transfer(c.Content);
        EXPECT_EQ(Target->Collect(c.Sent.size()), c.Sent);
        ExpectCompleted();
    }
    EXPECT_EQ(QApplication::focusWidget(), Form->RxMemo);
}

TEST_F(TransferTest, FailuresKeepTheDownloadUnderWay) {
    Form->HexFileName = WriteFile("image.hex", "AB0102\n");
    const std::string image = Form->HexFileName;
    const int barBefore = Form->pBar1->value();

    Form->HexFileName = image + ".missing";
    Transfer();
    ExpectFailed({"beep", "info:FILE open Error"});

    Form->HexFileName = "";
    Transfer();
    ExpectFailed({"beep", "info:FILE open Error"});

    struct Case {
        int WritesBeforeRefusal;
        std::string Sent;
        const char* Message;
    } refusals[] = {
        {0, "", "info:Transfer Error(first Loop)"},
        {1, "A", "info:Transfer Error(first Loop)"},
        {3, "AB\x01", "info:Transfer Error(second Loop)"},
        {4, "AB\x01\x02", "info:Transfer Error(CR)"},
    };
    Form->HexFileName = image;
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.Message);
        Services.RefuseWritesAfter(c.WritesBeforeRefusal);
        Transfer();
        Services.RefuseWritesAfter(-1);
        EXPECT_EQ(Target->Collect(c.Sent.size()), c.Sent);
        ExpectFailed({c.Message});
    }

    Form->Comm1->Close();
    Transfer();
    ExpectFailed({"info:Transfer Error(first Loop)"});
    EXPECT_EQ(Target->TakeAll(), "");
    // Only the units of bytes that went out moved the bar (a small file steps on each unit).
    EXPECT_EQ(Form->pBar1->value(), barBefore + 1 + (1 + 1 + 2) + (1 + 1 + 2 + 2));
}

TEST_F(TransferTest, TheBarStepsAboutEveryHundredthOfTheFile) {
    std::vector<int> steps;
    QObject::connect(Form->pBar1, &QProgressBar::valueChanged, [&](int Value) { steps.push_back(Value); });
    auto upTo = [](int First, int Last) {
        std::vector<int> values;
        for (int v = First; v <= Last; ++v) values.push_back(v);
        return values;
    };

    // 50 bytes: the step value is 0, so every unit steps: 50 units and once at the end.
    std::string small;
    for (int i = 0; i < 5; ++i) small += "AB010203\r\n";
    ASSERT_EQ(small.size(), 50u);
    Transfer(small);
    EXPECT_EQ(steps, upTo(1, 51));
    EXPECT_EQ(Target->Collect(30).size(), 30u);

    // 10000 bytes: 200 lines of 48 characters; a step every 101 units, 99 of them, and once
    // more at the end. The bar goes on from where it was and starts over past its maximum.
    std::string large;
    for (int i = 0; i < 200; ++i) large += "S1" + std::string(46, '7') + "\r\n";
    ASSERT_EQ(large.size(), 10000u);
    steps.clear();
    Transfer(large);
    EXPECT_EQ(Target->Collect(200 * 26).size(), 200u * 26u);
    std::vector<int> expected = upTo(52, 100);
    expected.push_back(0);
    for (int v : upTo(1, 50)) expected.push_back(v);
    EXPECT_EQ(steps, expected);
    ExpectCompleted();
}

}  // namespace
}  // namespace flashmon::test
