// Console receive: bytes from the target become memo lines and, during a download, lines for
// ProcessLine. Keys typed into the memo go to the target.
#include <QApplication>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

using ReceiveTest = ConsoleTest;

TEST_F(ReceiveTest, BytesBecomeLines) {
    struct Case {
        const char* Name;
        bool Downloading;
        std::vector<std::string> Events;  // each sent and handled before the next
        std::vector<std::string> Shown;    // memo lines added
        std::vector<std::string> Processed;
        std::string Left;  // what waits in RxLine
        std::string Sent;  // what the window answered
    } cases[] = {
        {"split over two events", true, {"hel", "lo\r"}, {"hello"}, {"hello"}, "", ""},
        {"CR LF", true, {"a\r\nb\r\n"}, {"a", "b"}, {"a", "b"}, "", ""},
        {"LF CR", true, {"a\n\rb\n\r"}, {"a", "b"}, {"a", "b"}, "", ""},
        {"LF only runs together", true, {"a\nb\n"}, {}, {}, "ab", ""},
        {"LF only, then CR", true, {"a\nb\n", "c\r"}, {"abc"}, {"abc"}, "", ""},
        {"two CRs give an empty line", true, {"x\r\r"}, {"x", ""}, {"x", ""}, "", ""},
        {"a zero byte ends the text", true, {std::string("ab\0cd\r", 6)}, {"ab"}, {"ab"}, "", ""},
        {"not downloading: shown only", false, {"vmfltot\r"}, {"vmfltot"}, {}, "", ""},
        {"the download ends mid-event", true,
         {"xOKAYx\rProgram complete\rafter\rabc"},
         {"xOKAYx", "Program complete", "after"},
         {"xOKAYx", "Program complete"},
         "abc",
         "L"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RxLine.clear();
        Form->Processed.clear();
        Form->RxMemo->ClearLines();
        Form->Downloading = c.Downloading;
        Form->OkayCount = 0;
        for (const std::string& bytes : c.Events) Receive(bytes);
        EXPECT_EQ(MemoLines(), c.Shown);
        EXPECT_EQ(Form->Processed, c.Processed);
        EXPECT_EQ(RxLine, c.Left);
        EXPECT_EQ(Target->Collect(c.Sent.size()), c.Sent);
    }
}

TEST_F(ReceiveTest, ALineIsDrawnBeforeItIsAnswered) {
    // An answer can start a transfer that keeps the main thread busy for minutes: the line that
    // asked for it must already be on screen. Each paint of the memo notes its last line.
    class PaintWatch : public QObject {
    public:
        explicit PaintWatch(TMemo* Memo) : FMemo(Memo) {}
        std::string LastPainted;

    protected:
        bool eventFilter(QObject*, QEvent* Event) override {
            if (Event->type() == QEvent::Paint)
                LastPainted = FMemo->document()->lastBlock().previous().text().toStdString();
            return false;
        }

    private:
        TMemo* FMemo;
    } watch(Form->RxMemo);
    Form->RxMemo->viewport()->installEventFilter(&watch);
    std::vector<std::string> paintedAtProcess;
    Form->OnProcessLine = [&](const char*) { paintedAtProcess.push_back(watch.LastPainted); };
    Form->Downloading = true;
    Receive("first line\rsecond line\r");  // one event: no paint between the lines but ours
    EXPECT_EQ(paintedAtProcess, (std::vector<std::string>{"first line", "second line"}));
    Form->RxMemo->viewport()->removeEventFilter(&watch);
}

TEST_F(ReceiveTest, StartsWithOneEmptyLineAndAddsBelowIt) {
    EXPECT_EQ(MemoLines(), std::vector<std::string>{""});
    EXPECT_EQ(Form->RxMemo->LineCount(), 1);
    Receive("boot\r");
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"", "boot"}));
    EXPECT_EQ(Form->RxMemo->LineCount(), 2);
}

TEST_F(ReceiveTest, MoreThanTheBufferInOneEvent) {
    // Hold the events back while a burst fills the port's queue past the handler's buffer, as
    // happens while the main thread is busy, then hand the handler the whole queue at once.
    bool armed = false;
    Form->Comm1->OnRxChar = [&](TObject* Sender, DWORD Count) {
        if (!armed) return;
        Form->Comm1RxChar(Sender, Count);
        Consumed += Count;
    };
    Form->Downloading = true;
    std::string burst;
    for (int i = 0; i < 300; ++i) burst += "line " + std::to_string(1000 + i) + " of the burst\r";
    Target->Send(burst);
    ASSERT_TRUE(SpinUntil([&] { return Form->Comm1->InQueCount() == std::int32_t(burst.size()); }));
    ASSERT_GT(burst.size(), 4096u * 3 / 2);
    armed = true;
    Form->Comm1RxChar(Form->Comm1, static_cast<DWORD>(burst.size()));
    ASSERT_EQ(Form->Processed.size(), 300u);
    EXPECT_EQ(Form->Processed.front(), "line 1000 of the burst");
    EXPECT_EQ(Form->Processed[299], "line 1299 of the burst");
    EXPECT_EQ(Form->Comm1->InQueCount(), 0);
    // The console goes on with the next event.
    Receive("end\r");
    EXPECT_EQ(Form->Processed.back(), "end");
}

TEST_F(ReceiveTest, MemoIsClearedWhenAnEventLeavesItAboveFiveHundredRows) {
    // A line wider than the memo counts once for each row it occupies.
    Receive(std::string(1000, 'w') + "\r");
    const int rows = Form->RxMemo->LineCount();
    ASSERT_GT(rows, 2) << "the long line should wrap";
    std::string fill;
    for (int i = rows; i < 500; ++i) fill += "x\r";
    Receive(fill);
    EXPECT_EQ(Form->RxMemo->LineCount(), 500);  // exactly 500 rows stay
    EXPECT_LT(MemoLines().size(), 500u);
    Receive("one more\r");
    EXPECT_EQ(Form->RxMemo->LineCount(), 0);  // the new line goes too
    EXPECT_TRUE(Form->RxMemo->toPlainText().isEmpty());
    Receive("next\r");
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"next"});
}

TEST_F(ReceiveTest, ALineWithoutEndIsShownAtTheBound) {
    Form->Downloading = true;
    const std::string endless(RxLineLimit + 10, 'z');
    Receive(endless);
    EXPECT_EQ(Form->Processed, std::vector<std::string>{std::string(RxLineLimit, 'z')});
    EXPECT_EQ(RxLine, std::string(10, 'z'));
    Receive("\r");
    EXPECT_EQ(Form->Processed.back(), std::string(10, 'z'));
}

TEST_F(ReceiveTest, KeysGoToTheTargetAndIntoTheMemo) {
    Form->RxMemo->setFocus();
    Form->RxMemo->moveCursor(QTextCursor::End);
    struct Case {
        const char* Name;
        std::function<void()> Press;
        std::string Sent;
    } cases[] = {
        {"a", [&] { QTest::keyClick(Form->RxMemo, 'a'); }, "a"},
        {"Enter", [&] { QTest::keyClick(Form->RxMemo, Qt::Key_Return); }, "\r"},
        {"Backspace", [&] { QTest::keyClick(Form->RxMemo, Qt::Key_Backspace); }, "\b"},
        {"Tab", [&] { QTest::keyClick(Form->RxMemo, Qt::Key_Tab); }, "\t"},
        {"Esc", [&] { QTest::keyClick(Form->RxMemo, Qt::Key_Escape); }, "\x1b"},
        {"Ctrl+C", [&] { QTest::keyClick(Form->RxMemo, Qt::Key_C, Qt::ControlModifier); }, "\x03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Press();
        EXPECT_EQ(Target->Take(c.Sent.size(), 2000), c.Sent);
        EXPECT_EQ(Target->TakeAll(), "");  // once
    }
    // The memo handled them as typing: "a", a new line, then Backspace took the new line.
    EXPECT_TRUE(Form->RxMemo->toPlainText().contains("a\t"));
    EXPECT_EQ(QApplication::focusWidget(), Form->RxMemo);  // Tab stayed in the console
}

TEST_F(ReceiveTest, KeysWithThePortClosedAreOnlyTyped) {
    Form->Comm1->Close();
    Form->RxMemo->setFocus();
    QTest::keyClick(Form->RxMemo, 'a');
    EXPECT_EQ(Target->TakeAll(150), "");
    EXPECT_TRUE(Form->RxMemo->toPlainText().contains("a"));
    EXPECT_TRUE(Dialogs.Log.empty());
}

}  // namespace
}  // namespace flashmon::test
