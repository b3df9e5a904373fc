// Console receive: bytes from the target become memo lines and, during a download, lines for
// ProcessLine. Keys typed into the memo go to the target.
#include <QApplication>
#include <QDialog>
#include <QInputMethodEvent>
#include <QMenu>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <memory>

#include "Application.h"
#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

using ReceiveTest = ConsoleTest;

// A view that keeps the lines a dialogue of the test's own shows.
class Lines : public TDownloadView {
public:
    std::vector<std::string> Shown;
    void ShowStatus(const char*) override {}
    void ShowLine(const std::string& Line) override { Shown.push_back(Line); }
    void StepProgress() override {}
    void EnableStart(bool) override {}
    void Message(const std::string&) override {}
    void Beep() override {}
};

TEST_F(ReceiveTest, BytesBecomeLines) {
    struct Case {
        const char* Name;
        bool Downloading;
        std::vector<std::string> Events;  // each sent and handled before the next
        std::vector<std::string> Shown;    // memo lines added
        std::vector<std::string> Processed;
        std::string Left;  // what waits in the line being assembled
        std::string Sent;  // what the window answered
    } cases[] = {
        // First: one window for all cases, and only a new one is idle.
        {"not downloading: shown only", false, {"vmfltot\r"}, {"vmfltot"}, {}, "", ""},
        {"split over two events", true, {"hel", "lo\r"}, {"hello"}, {"hello"}, "", ""},
        {"CR LF", true, {"a\r\nb\r\n"}, {"a", "b"}, {"a", "b"}, "", ""},
        {"LF CR", true, {"a\n\rb\n\r"}, {"a", "b"}, {"a", "b"}, "", ""},
        {"LF only runs together", true, {"a\nb\n"}, {}, {}, "ab", ""},
        {"LF only, then CR", true, {"a\nb\n", "c\r"}, {"abc"}, {"abc"}, "", ""},
        {"two CRs give an empty line", true, {"x\r\r"}, {"x", ""}, {"x", ""}, "", ""},
        {"a zero byte ends the text", true, {std::string("ab\0cd\r", 6)}, {"ab"}, {"ab"}, "", ""},
        {"the download ends mid-event", true,
         {"xOKAYx\rProgram complete\rafter\rabc"},
         {"xOKAYx", "Program complete", "after"},
         {"xOKAYx", "Program complete"},
         "abc",
         "L"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Form->Dialogue().RxLine().clear();  // one window for all cases
        Form->Processed.clear();
        Form->RxMemo->ClearLines();
        if (c.Downloading) Form->ConnectClick(nullptr);  // Start: both counts from 0
        for (const std::string& bytes : c.Events) Receive(bytes);
        EXPECT_EQ(MemoLines(), c.Shown);
        EXPECT_EQ(Form->Processed, c.Processed);
        EXPECT_EQ(Form->Dialogue().RxLine(), c.Left);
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
    Form->ConnectClick(nullptr);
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
    Form->ConnectClick(nullptr);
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

// What is pumped while the main thread is busy waits in the dialogue's backlog, up to its limit.
// Past it nothing more is kept: the bytes dropped are counted and said where they were lost, in
// the console and in the session log, after the line they cut; then the lines go on.
TEST_F(ReceiveTest, ABacklogPastItsLimitSaysHowMuchWasDropped) {
    // The port's bytes are the test's dialogue's alone.
    Form->Comm1->OnRxChar = [](TObject*, DWORD) {};
    const auto dropped = [](int Bytes) {
        return "[flashmon] " + std::to_string(Bytes) + " bytes from the board dropped: ";
    };
    struct Case {
        const char* Name;
        std::size_t Limit;
        std::vector<std::string> Pumped;  // each burst waits on the port, then is pumped
        std::vector<std::string> Shown;   // a report line by its start
    } cases[] = {
        {"up to the limit", 12, {"one\rtwo\r", "six\r"}, {"one", "two", "six", "end"}},
        {"one byte past it", 8, {"one\rtwo\rX"}, {"one", "two", dropped(1), "end"}},
        {"the gap cuts a line", 6, {"one\rtwo\r"}, {"one", "tw", dropped(2), "end"}},
        {"pumps while full add up", 4, {"one\r", "two\r", "six\r"}, {"one", dropped(8), "end"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string logPath = (Map->Folder() / (std::string(c.Name) + ".log")).string();
        std::string error;
        const std::unique_ptr<TSessionLog> log = TSessionLog::Open(logPath, false, error);
        ASSERT_TRUE(log) << error;
        Lines view;
        TDownloadDialogue dialogue(view);
        dialogue.Port = Form->Comm1;
        dialogue.Log = log.get();
        dialogue.SetBacklogLimit(c.Limit);
        const auto waiting = [&](const std::string& Bytes) {
            Target->Send(Bytes);
            return SpinUntil([&] { return Form->Comm1->InQueCount() == std::int32_t(Bytes.size()); });
        };
        // Held (a modal dialog, say): the dialogue's own pump takes each burst off the port.
        dialogue.Hold(true);
        std::size_t sent = 0;
        for (const std::string& burst : c.Pumped) {
            Target->Send(burst);
            sent += burst.size();
            ASSERT_TRUE(SpinUntil([&] {
                return dialogue.Backlog() == std::min(c.Limit, sent) && Form->Comm1->InQueCount() == 0;
            }));
        }
        dialogue.Hold(false);
        EXPECT_TRUE(view.Shown.empty()) << "a pump assembles no line";
        ASSERT_TRUE(waiting("end\r"));
        dialogue.Receive(4);
        ASSERT_EQ(view.Shown.size(), c.Shown.size()) << ::testing::PrintToString(view.Shown);
        for (std::size_t i = 0; i < c.Shown.size(); ++i) {
            if (c.Shown[i].rfind("[flashmon] ", 0) == 0) {
                EXPECT_EQ(view.Shown[i].rfind(c.Shown[i], 0), 0u) << view.Shown[i];
                EXPECT_NE(view.Shown[i].find("busy"), std::string::npos) << "says why: " << view.Shown[i];
            } else {
                EXPECT_EQ(view.Shown[i], c.Shown[i]);
            }
        }
        std::ifstream in(logPath, std::ios::binary);
        std::vector<std::string> logged;
        for (std::string line; std::getline(in, line);) logged.push_back(line);
        EXPECT_EQ(logged, view.Shown) << "the log holds what the console shows, the report among it";
    }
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
    Form->ConnectClick(nullptr);
    const std::string endless(RxLineLimit + 10, 'z');
    Receive(endless);
    EXPECT_EQ(Form->Processed, std::vector<std::string>{std::string(RxLineLimit, 'z')});
    EXPECT_EQ(Form->Dialogue().RxLine(), std::string(10, 'z'));
    Receive("\r");
    EXPECT_EQ(Form->Processed.back(), std::string(10, 'z'));
}

// The line being assembled is the dialogue's own: a new dialogue (a later run in the same
// process) does not go on with what another was in the middle of.
TEST_F(ReceiveTest, ANewDialogueStartsWithNoLine) {
    // The port's bytes are the test's dialogues' alone.
    Form->Comm1->OnRxChar = [](TObject*, DWORD) {};
    const auto feed = [&](TDownloadDialogue& Dialogue, const std::string& Bytes) {
        Target->Send(Bytes);
        ASSERT_TRUE(SpinUntil([&] { return Form->Comm1->InQueCount() == std::int32_t(Bytes.size()); }));
        Dialogue.Receive(static_cast<DWORD>(Bytes.size()));
    };
    Lines firstView;
    TDownloadDialogue first(firstView);
    first.Port = Form->Comm1;
    feed(first, "half a li");
    EXPECT_EQ(first.RxLine(), "half a li");

    Lines view;
    TDownloadDialogue second(view);
    second.Port = Form->Comm1;
    EXPECT_EQ(second.RxLine(), "");
    feed(second, "vmfltot\r");
    EXPECT_EQ(view.Shown, std::vector<std::string>{"vmfltot"});
    EXPECT_TRUE(firstView.Shown.empty());
    EXPECT_EQ(first.RxLine(), "half a li");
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

// What the target sent stays as it came: undo and redo, by key, through the document or from
// the context menu, change nothing, and Ctrl+Z still goes to the target.
TEST_F(ReceiveTest, ReceivedLinesCannotBeUndoneOrRedone) {
    Receive("first\rsecond\r");
    const QString shown = Form->RxMemo->toPlainText();
    ASSERT_EQ(MemoLines(), (std::vector<std::string>{"", "first", "second"}));
    Form->RxMemo->setFocus();
    TMemo* memo = Form->RxMemo;
    const auto fromMenu = [memo](const char* Name) {
        const std::unique_ptr<QMenu> menu(memo->createStandardContextMenu());
        for (QAction* action : menu->actions()) {
            if (action->objectName() != QLatin1String(Name)) continue;
            EXPECT_FALSE(action->isEnabled()) << Name << " is offered";
            action->trigger();
        }
    };
    struct Case {
        const char* Name;
        std::function<void()> Do;
        std::string Sent;
    } cases[] = {
        {"Ctrl+Z", [&] { QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier); }, "\x1a"},
        {"Ctrl+Y", [&] { QTest::keyClick(memo, Qt::Key_Y, Qt::ControlModifier); }, "\x19"},
        {"Ctrl+Shift+Z", [&] { QTest::keyClick(memo, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); }, "\x1a"},
        {"the document's undo", [&] { memo->document()->undo(); }, ""},
        {"the memo's redo", [&] { memo->redo(); }, ""},
        {"the memo's undo", [&] { memo->undo(); }, ""},
        {"the document's redo", [&] { memo->document()->redo(); }, ""},
        {"the context menu's Undo", [&] { fromMenu("edit-undo"); }, ""},
        {"the context menu's Redo", [&] { fromMenu("edit-redo"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Do();
        EXPECT_EQ(memo->toPlainText(), shown);
        EXPECT_EQ(Target->Take(c.Sent.size(), 2000), c.Sent);
    }
    EXPECT_EQ(Target->TakeAll(), "");
}

// Text that an input method commits (a dead key's character, a Korean input method's syllable)
// comes without a key press. It goes to the target once, as its bytes in the system's encoding
// (UTF-8 here), and is typed into the memo as keys are; text still being composed is not sent.
TEST_F(ReceiveTest, InputMethodTextGoesToTheTargetOnce) {
    Form->RxMemo->setFocus();
    Form->RxMemo->moveCursor(QTextCursor::End);
    const QString eAcute = QString::fromUtf8("\xc3\xa9");     // U+00E9
    const QString composing = QString::fromUtf8("\xed\x95\x98");  // U+D558, not yet final
    const QString hangul = QString::fromUtf8("\xed\x95\x9c");     // U+D55C
    struct Case {
        const char* Name;
        QString Preedit;
        QString Commit;
        std::string Sent;
    } cases[] = {
        {"a dead key's e acute", "", eAcute, "\xc3\xa9"},
        {"a Hangul syllable being composed", composing, "", ""},
        {"the Hangul syllable committed", "", hangul, "\xed\x95\x9c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QInputMethodEvent event(c.Preedit, {});
        event.setCommitString(c.Commit);
        QApplication::sendEvent(Form->RxMemo, &event);
        EXPECT_EQ(Target->Take(c.Sent.size(), 2000), c.Sent);
        EXPECT_EQ(Target->TakeAll(), "");  // once
    }
    const QString typed = Form->RxMemo->toPlainText();
    EXPECT_EQ(typed.count(eAcute), 1);
    EXPECT_EQ(typed.count(hangul), 1);
    EXPECT_EQ(typed.count(composing), 0);
}

// Keys that type no character send nothing, whatever text the platform attaches (X11 gives
// Delete the text DEL). Each is followed by a letter, which must be the next byte out.
TEST_F(ReceiveTest, KeysThatTypeNoCharacterSendNothing) {
    Form->RxMemo->setFocus();
    struct Case {
        const char* Name;
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        const char* Text;  // as X11 delivers it
    } cases[] = {
        {"Delete", Qt::Key_Delete, Qt::NoModifier, "\x7f"},
        {"keypad Delete", Qt::Key_Delete, Qt::KeypadModifier, "\x7f"},
        {"Left", Qt::Key_Left, Qt::NoModifier, ""},
        {"Right", Qt::Key_Right, Qt::NoModifier, ""},
        {"Up", Qt::Key_Up, Qt::NoModifier, ""},
        {"Down", Qt::Key_Down, Qt::NoModifier, ""},
        {"Home", Qt::Key_Home, Qt::NoModifier, ""},
        {"End", Qt::Key_End, Qt::NoModifier, ""},
        {"PageUp", Qt::Key_PageUp, Qt::NoModifier, ""},
        {"PageDown", Qt::Key_PageDown, Qt::NoModifier, ""},
        {"Insert", Qt::Key_Insert, Qt::NoModifier, ""},
        {"F1", Qt::Key_F1, Qt::NoModifier, ""},
        {"F12", Qt::Key_F12, Qt::NoModifier, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QKeyEvent press(QEvent::KeyPress, c.Key, c.Modifiers, QString::fromLatin1(c.Text));
        QApplication::sendEvent(Form->RxMemo, &press);
        QKeyEvent release(QEvent::KeyRelease, c.Key, c.Modifiers, QString::fromLatin1(c.Text));
        QApplication::sendEvent(Form->RxMemo, &release);
        QTest::keyClick(Form->RxMemo, 'a');
        EXPECT_EQ(Target->Take(1, 2000), "a");
    }
    EXPECT_EQ(Target->TakeAll(), "");
}

// Tab goes to the target, so Ctrl+Tab and Ctrl+Shift+Tab are how the keyboard leaves the
// console: to the next and the previous part in the tab order, sending nothing.
TEST_F(ReceiveTest, CtrlTabLeavesTheConsole) {
    struct Case {
        const char* Name;
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        QPushButton* To;
    } cases[] = {
        {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, Form->Fopen},
        {"Ctrl+Shift+Tab", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, Form->Quit},
        {"Ctrl+Shift+Tab as Tab with Shift", Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier, Form->Quit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Form->RxMemo->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), Form->RxMemo);
        QTest::keyClick(Form->RxMemo, c.Key, c.Modifiers);
        EXPECT_EQ(QApplication::focusWidget(), c.To);
    }
    EXPECT_EQ(Target->TakeAll(), "");
}

// A modal dialog runs its own event loop. The port's hand-overs wait until it has closed and no
// handler runs under the dialog, but the bytes that come meanwhile do not wait in the port's
// small queue: the dialogue's pump takes them into its own, and the lines then come in order.
TEST_F(ReceiveTest, AHeldDialogueReadsAtOnceWhenThePortSaysBytesCame) {
    // A quiet line is read seldom while the dialogue is held; the port's word that bytes came
    // (its hand-over, which a transfer leaves free) has them read at once, not at the next turn.
    Lines view;
    TDownloadDialogue dialogue(view);
    dialogue.Port = Form->Comm1;
    std::optional<std::chrono::steady_clock::time_point> told;
    Form->Comm1->OnRxChar = [&](TObject*, DWORD Count) {
        if (!told) told = std::chrono::steady_clock::now();
        dialogue.Receive(Count);
    };
    dialogue.Hold(true);
    std::vector<double> delaysMs;
    std::size_t held = 0;
    for (int round = 0; round < 7; ++round) {
        // Long enough for the pump to have gone to its longest wait.
        QTest::qWait(4 * TReceiveQueue::PumpQuietMs);
        told.reset();
        Target->Send("ok\r");
        held += 3;
        std::optional<std::chrono::steady_clock::time_point> taken;
        ASSERT_TRUE(SpinUntil([&] {
            if (dialogue.Backlog() == held && !taken) taken = std::chrono::steady_clock::now();
            return taken && told;
        }));
        delaysMs.push_back(std::chrono::duration<double, std::milli>(*taken - *told).count());
    }
    dialogue.Hold(false);
    dialogue.TakeBacklog();
    Form->Comm1->OnRxChar = [this](TObject* Sender, DWORD Count) { Form->Comm1RxChar(Sender, Count); };
    std::sort(delaysMs.begin(), delaysMs.end());
    // Read at the pump's next turn, the median would be some 17 ms here; at once, well under 1.
    EXPECT_LT(delaysMs[3], TReceiveQueue::PumpIntervalMs) << "median of " << ::testing::PrintToString(delaysMs);
    EXPECT_EQ(view.Shown, std::vector<std::string>(7, "ok")) << "nothing lost or doubled";
}

TEST_F(ReceiveTest, BytesWaitWhileADialogIsOpen) {
    auto* application = static_cast<TApplication*>(QCoreApplication::instance());
    TQtConsoleDialogs dialogs(Form.get());
    struct Case {
        const char* Name;
        std::function<void()> Show;
    } cases[] = {
        {"information", [&] { dialogs.Information("Transfer Compelete"); }},
        {"error box", [&] { dialogs.ErrorBox("Monitoring Program", "Write Error."); }},
        {"open dialog", [&] { dialogs.OpenFile(Form->OpenDialog1.Filter, Form->OpenDialog1.InitialDir); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Form->RxMemo->ClearLines();
        Form->Processed.clear();
        Form->ConnectClick(nullptr);
        const std::string burst = "one\rtwo\rthree\r";
        const std::uint64_t before = Consumed;
        bool opened = false;
        std::uint64_t consumedUnder = 0;
        std::size_t processedUnder = 0;
        std::int32_t queuedUnder = -1;
        // Runs inside the dialog's event loop once the dialog is up.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) return;
            poll.stop();
            opened = true;
            Target->Send(burst);
            // The event came (and was held back), and the pump has emptied the port's queue.
            SpinUntil([&] {
                return Consumed > before || (application->HandOverHeldBack() && Form->Comm1->InQueCount() == 0);
            });
            consumedUnder = Consumed - before;
            processedUnder = Form->Processed.size();
            queuedUnder = Form->Comm1->InQueCount();
            dialog->reject();
        });
        poll.start(5);
        c.Show();
        poll.stop();
        ASSERT_TRUE(opened);
        EXPECT_EQ(consumedUnder, 0u) << "the receive handler ran inside the dialog";
        EXPECT_EQ(processedUnder, 0u);
        EXPECT_EQ(queuedUnder, 0) << "the bytes stayed in the port's queue";
        ASSERT_TRUE(SpinUntil([&] { return Form->Processed.size() >= 3; }));
        EXPECT_EQ(Form->Processed, (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_EQ(MemoLines(), (std::vector<std::string>{"one", "two", "three"}));
        EXPECT_FALSE(application->HandOverHeldBack());
    }
    // The port still closes as before once nothing is open.
    QTest::mouseClick(Form->Quit, Qt::LeftButton);
    EXPECT_FALSE(Form->Comm1->Enabled());
}

}  // namespace
}  // namespace flashmon::test
