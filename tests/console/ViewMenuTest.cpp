// The View menu: the line being received, timestamps, the lines kept, local echo, line ends,
// a view scrolled up, find, clear, save, and the choices remembered.
#include <sys/resource.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextDocument>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

class ViewMenuTest : public ConsoleTest {
protected:
    // Sends lines "<Prefix> <i>" for i from 0 to Count - 1, in bursts the line takes at once.
    void ReceiveLines(const std::string& Prefix, int Count) {
        for (int first = 0; first < Count; first += 100) {
            std::string burst;
            for (int i = first; i < std::min(Count, first + 100); ++i) burst += Prefix + " " + std::to_string(i) + "\r";
            Receive(burst);
        }
        // Lines that come faster than the screen's frames are drawn, and the view moves, once
        // a frame.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Form->RxMemo->ViewBehind(); }, 1000));
    }
    // The line being received is drawn shortly after its bytes, not within their event: true
    // once the memo holds Rows, within a generous second.
    bool MemoComesTo(const std::vector<std::string>& Rows) {
        return QTest::qWaitFor([&] { return MemoLines() == Rows; }, 1000);
    }
};

std::string ReadFile(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The text of the row at the top of the memo's view.
std::string TopRow(TMemo* Memo) { return Memo->cursorForPosition(QPoint(4, 4)).block().text().toStdString(); }

// With the line being received shown, a line appears in the memo's last row as it comes and the
// whole line takes its place at its end; the prompt reactions and the session log still see
// whole lines only.
TEST_F(ViewMenuTest, TheLineBeingReceivedIsShownAsItComes) {
    using Rows = std::vector<std::string>;
    struct Case {
        const char* Name;
        bool Downloading;
        std::string Typed;  // typed into the memo before the bytes come
        std::vector<std::pair<std::string, Rows>> Events;  // bytes of one event, the memo after it
        std::vector<std::string> Processed;
        std::string Sent;  // what the window answered
    } cases[] = {
        {"a prompt, then the line it becomes", false, "",
         {{"boot\r=> ", {"", "boot", "=> "}}, {"help", {"", "boot", "=> help"}}, {"\r", {"", "boot", "=> help"}}},
         {}, ""},
        {"whole lines only: the partial goes with the first", false, "",
         {{"=> ", {"", "=> "}}, {"a\rb\rc", {"", "=> a", "b", "c"}}, {"\r", {"", "=> a", "b", "c"}}},
         {}, ""},
        {"the boot prompt is answered at its end, not before", true, "",
         {{"Hit space to enter the vmfltot", {"", "Hit space to enter the vmfltot"}},
          {" loader\r", {"", "Hit space to enter the vmfltot loader"}}},
         {"Hit space to enter the vmfltot loader"}, " "},
        {"after typed text, on a row of its own", false, "ab",
         {{"=> ", {"", "ab", "=> "}}, {"x\r", {"", "ab", "=> x"}}, {"next\r", {"", "ab", "=> x", "next"}}},
         {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeForm();
        ASSERT_FALSE(Form->ViewMenu->ShowPartialAction->isChecked()) << "off by default";
        Form->ViewMenu->ShowPartialAction->trigger();
        if (c.Downloading) Form->ConnectClick(nullptr);
        if (!c.Typed.empty()) {
            Form->RxMemo->setFocus();
            Form->RxMemo->moveCursor(QTextCursor::End);
            QTest::keyClicks(Form->RxMemo, QString::fromStdString(c.Typed));
            Target->Take(c.Typed.size());
        }
        for (const auto& [bytes, rows] : c.Events) {
            Receive(bytes);
            EXPECT_TRUE(MemoComesTo(rows)) << "after " << ::testing::PrintToString(bytes) << ": "
                                           << ::testing::PrintToString(MemoLines());
        }
        EXPECT_EQ(Form->Processed, c.Processed);
        EXPECT_EQ(Target->Collect(c.Sent.size()), c.Sent);
    }
}

TEST_F(ViewMenuTest, WithoutThePartialLineNothingShowsBeforeTheLineEnds) {
    Receive("boot\r=> ");
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"", "boot"}));
    EXPECT_EQ(Form->Dialogue().RxLine(), "=> ");
    // Turned on, it shows what has come of the line; turned off again, that goes.
    Form->ViewMenu->ShowPartialAction->trigger();
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"", "boot", "=> "}));
    Form->ViewMenu->ShowPartialAction->trigger();
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"", "boot"}));
    Receive("x\r");
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"", "boot", "=> x"}));
}

// A flood without line ends costs the memo one change per receive event at most, and no more
// than one each 25 ms, however often the events come; what came is shown all the same.
TEST_F(ViewMenuTest, ThePartialLineIsDrawnAtAPaceNotOnEveryEvent) {
    Form->ViewMenu->ShowPartialAction->trigger();
    int events = 0;
    Form->Comm1->OnRxChar = [this, &events](TObject* Sender, DWORD Count) {
        ++events;
        Form->Comm1RxChar(Sender, Count);
        Consumed += Count;
    };
    int changes = 0;
    QObject::connect(Form->RxMemo->document(), &QTextDocument::contentsChange, [&](int, int, int) { ++changes; });
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 40; ++i) Receive(std::string(75, 'p'));
    const qint64 elapsed = clock.elapsed();
    ASSERT_TRUE(MemoComesTo({"", std::string(3000, 'p')})) << ::testing::PrintToString(MemoLines());
    EXPECT_GE(events, 40);
    EXPECT_LE(changes, events);
    EXPECT_LE(changes, 2 + elapsed / 25) << events << " events in " << elapsed << " ms";
}

// Each shown line starts with its local time; a line shown while it came keeps the time it began.
TEST_F(ViewMenuTest, TimestampsStartEachShownLine) {
    const QRegularExpression stamped(QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d) (.*)$"));
    Form->ViewMenu->TimestampsAction->trigger();
    Receive("first\r");
    const auto match = stamped.match(QString::fromStdString(MemoLines().back()));
    ASSERT_TRUE(match.hasMatch()) << MemoLines().back();
    EXPECT_EQ(match.captured(2), "first");
    const QTime stamp = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz"));
    EXPECT_LE(std::abs(stamp.msecsTo(QTime::currentTime())), 2000);

    Form->ViewMenu->ShowPartialAction->trigger();
    Receive("=> ");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QString::fromStdString(MemoLines().back()).endsWith(QStringLiteral(" => ")); }, 1000))
        << MemoLines().back();
    const std::string partial = MemoLines().back();
    ASSERT_TRUE(stamped.match(QString::fromStdString(partial)).hasMatch()) << partial;
    QTest::qWait(30);
    Receive("go\r");
    EXPECT_EQ(MemoLines().back(), partial + "go");

    Form->ViewMenu->TimestampsAction->trigger();
    Receive("plain\r");
    EXPECT_EQ(MemoLines().back(), "plain");
}

// Where received lines end: CR as designed; LF for boards that end lines with it alone; or
// either, where CR, LF and CR LF each end a line once, also when the pair is split.
TEST_F(ViewMenuTest, LineEnds) {
    struct Row {
        const char* Name;
        QAction* TViewMenu::*Choice;  // null: as the window starts
        std::vector<std::string> Events;
        std::vector<std::string> Shown;
        std::string Left;
    } rows[] = {
        {"CR by default", nullptr, {"a\r\nb\n\rc\nd"}, {"a", "b"}, "cd"},
        {"CR chosen", &TViewMenu::LineEndCRAction, {"a\nb\r"}, {"ab"}, ""},
        {"LF", &TViewMenu::LineEndLFAction, {"a\nb\r\nc\rd\n", "e\r"}, {"a", "b", "cd"}, "e"},
        {"either", &TViewMenu::LineEndEitherAction, {"a\rb\nc\r\nd\n\re\r\n\r\n"}, {"a", "b", "c", "d", "", "e", ""}, ""},
        {"either, CR LF split over two events", &TViewMenu::LineEndEitherAction, {"x\r", "\ny\n"}, {"x", "y"}, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        MakeForm();
        Form->ConnectClick(nullptr);
        if (r.Choice == nullptr) {
            EXPECT_TRUE(Form->ViewMenu->LineEndCRAction->isChecked());
        } else {
            (Form->ViewMenu.get()->*r.Choice)->trigger();
        }
        Form->RxMemo->ClearLines();
        for (const std::string& bytes : r.Events) Receive(bytes);
        EXPECT_EQ(MemoLines(), r.Shown);
        EXPECT_EQ(Form->Processed, r.Shown) << "the prompts see the same lines";
        EXPECT_EQ(Form->Dialogue().RxLine(), r.Left);
    }
}

TEST(DialogueLineEndTest, ADialogueEndsLinesAtCRUnlessToldOtherwise) {
    class Quiet : public TDownloadView {
        void ShowLine(const std::string&) override {}
        void StepProgress() override {}
        void EnableStart(bool) override {}
        void Beep() override {}
    } view;
    const TDownloadDialogue dialogue(view);
    EXPECT_EQ(dialogue.LineEnd, TLineEnd::CR);
}

// Keeping a number of lines instead of emptying the memo above 500 rows: the newest stay, the
// oldest go in small batches, and turned off the designed emptying is back.
TEST_F(ViewMenuTest, KeepingLinesKeepsTheNewest) {
    struct Case {
        const char* Name;
        std::optional<int> Asked;  // a number chosen with Scrollback lines; none: the default
        int Sent;
        int FewestKept, MostKept;  // lines, the empty first row counted
    } cases[] = {
        {"10,000 by default: far above 500 rows stay", std::nullopt, 1200, 1201, 1201},
        {"50 chosen: the newest 50", 50, 400, 50, 51},
        {"1,000 chosen", 1000, 2500, 1000, 1010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeForm();
        if (c.Asked) {
            Dialogs.NextNumberAnswer = *c.Asked;
            Form->ViewMenu->KeptLinesAction->trigger();
            EXPECT_EQ(Dialogs.AskedNumber, TViewMenu::DefaultKeptLines);
            EXPECT_TRUE(Form->ViewMenu->KeepLinesAction->isChecked()) << "choosing a number keeps lines";
            EXPECT_EQ(Form->ViewMenu->KeptLines(), *c.Asked);
        } else {
            EXPECT_EQ(Form->ViewMenu->KeepLinesAction->text(), "&Keep the last 10,000 lines");
            Form->ViewMenu->KeepLinesAction->trigger();
        }
        ReceiveLines("line", c.Sent);
        const std::vector<std::string> lines = MemoLines();
        EXPECT_GE(int(lines.size()), c.FewestKept);
        EXPECT_LE(int(lines.size()), c.MostKept);
        for (std::size_t i = 1; i < lines.size() && i < 3; ++i) {
            const std::size_t back = lines.size() - i;
            EXPECT_EQ(lines[back], "line " + std::to_string(c.Sent - int(i)));
        }
        if (c.FewestKept < c.Sent) {
            EXPECT_EQ(lines.front(), "line " + std::to_string(c.Sent - int(lines.size())));
        }
    }
    // Off again: the memo is emptied above 500 rows, as designed.
    Form->ViewMenu->KeepLinesAction->trigger();
    Receive("one more\r");
    EXPECT_TRUE(Form->RxMemo->toPlainText().isEmpty());
}

TEST_F(ViewMenuTest, ChoosingFewerLinesTrimsAtOnce) {
    Form->ViewMenu->KeepLinesAction->trigger();
    ReceiveLines("line", 300);
    Dialogs.NextNumberAnswer = 20;
    Form->ViewMenu->KeptLinesAction->trigger();
    EXPECT_EQ(Form->ViewMenu->KeepLinesAction->text(), "&Keep the last 20 lines");
    const std::vector<std::string> lines = MemoLines();
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "line 280");
    EXPECT_EQ(lines.back(), "line 299");
    // Cancelled: nothing changes.
    Dialogs.NextNumberAnswer = std::nullopt;
    Form->ViewMenu->KeptLinesAction->trigger();
    EXPECT_EQ(Form->ViewMenu->KeptLines(), 20);
}

// A view the user scrolled up stays on the same text while lines come (older lines going
// included); back at the bottom it follows the newest again.
TEST_F(ViewMenuTest, AViewScrolledUpStaysWhereItIs) {
    struct Case {
        const char* Name;
        int Keep;  // 0: as designed
    } cases[] = {{"as designed", 0}, {"keeping 300 lines", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeForm();
        if (c.Keep > 0) {
            Dialogs.NextNumberAnswer = c.Keep;
            Form->ViewMenu->KeptLinesAction->trigger();
        }
        ReceiveLines("old", 300);
        QScrollBar* bar = Form->RxMemo->verticalScrollBar();
        ASSERT_EQ(bar->value(), bar->maximum());
        bar->setValue(bar->maximum() - 100);
        const std::string top = TopRow(Form->RxMemo);
        ASSERT_EQ(top.rfind("old ", 0), 0u);
        for (int i = 0; i < 40; ++i) Receive("new " + std::to_string(i) + "\r");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Form->RxMemo->ViewBehind(); }, 1000));
        EXPECT_EQ(TopRow(Form->RxMemo), top);
        EXPECT_LT(bar->value(), bar->maximum());
        bar->setValue(bar->maximum());
        Receive("newest\r");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Form->RxMemo->ViewBehind(); }, 1000));
        EXPECT_EQ(bar->value(), bar->maximum());
        EXPECT_EQ(MemoLines().back(), "newest");
    }
}

// Local echo off: typed keys still go to the board, and the memo inserts none of them; keys that
// move or select still work.
TEST_F(ViewMenuTest, EchoOffSendsKeysAndInsertsNothing) {
    EXPECT_TRUE(Form->ViewMenu->LocalEchoAction->isChecked()) << "on by default";
    Receive("line\r");
    Form->ViewMenu->LocalEchoAction->trigger();
    TMemo* memo = Form->RxMemo;
    memo->setFocus();
    memo->moveCursor(QTextCursor::End);
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    const QString shown = memo->toPlainText();
    struct Case {
        const char* Name;
        std::function<void()> Press;
        std::string Sent;
    } cases[] = {
        {"a", [&] { QTest::keyClick(memo, 'a'); }, "a"},
        {"Enter", [&] { QTest::keyClick(memo, Qt::Key_Return); }, "\r"},
        {"Backspace", [&] { QTest::keyClick(memo, Qt::Key_Backspace); }, "\b"},
        {"Tab", [&] { QTest::keyClick(memo, Qt::Key_Tab); }, "\t"},
        {"Delete as X11 gives it", [&] {
             memo->moveCursor(QTextCursor::Start);
             QTest::keyClick(memo, Qt::Key_Delete, Qt::NoModifier);
             memo->moveCursor(QTextCursor::End);
         }, ""},
        {"Ctrl+V", [&] { QTest::keyClick(memo, Qt::Key_V, Qt::ControlModifier); }, "\x16"},
        {"Shift+Insert", [&] { QTest::keyClick(memo, Qt::Key_Insert, Qt::ShiftModifier); }, ""},
        {"a committed e acute", [&] {
             QInputMethodEvent event(QString(), {});
             event.setCommitString(QString::fromUtf8("\xc3\xa9"));
             QApplication::sendEvent(memo, &event);
         }, "\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Press();
        EXPECT_EQ(Target->Take(c.Sent.size(), 2000), c.Sent);
        EXPECT_EQ(memo->toPlainText(), shown);
    }
    // Moving and selecting still do.
    memo->moveCursor(QTextCursor::End);
    QTest::keyClick(memo, Qt::Key_Up);
    EXPECT_LT(memo->textCursor().position(), memo->document()->characterCount() - 1);
    // On again, typing is inserted as before.
    Form->ViewMenu->LocalEchoAction->trigger();
    memo->moveCursor(QTextCursor::End);
    QTest::keyClick(memo, 'z');
    EXPECT_EQ(Target->Take(1, 2000), "z");
    EXPECT_EQ(memo->toPlainText(), shown + "z");
}

// Find asks for the text and selects where it is next; F3 and Shift+F3 go on forwards and
// backwards, round again at the ends, and send nothing to the board.
TEST_F(ViewMenuTest, FindNextAndPrevious) {
    Receive("alpha\rneedle one\rbeta\rNEEDLE two\rgamma\r");
    TMemo* memo = Form->RxMemo;
    memo->setFocus();
    memo->moveCursor(QTextCursor::Start);
    const auto selected = [&] {
        const QTextCursor c = memo->textCursor();
        return c.selectedText().toStdString() + "@" + c.block().text().toStdString();
    };
    Dialogs.NextAnswers = {"needle"};
    Form->ViewMenu->FindAction->trigger();
    EXPECT_TRUE(Dialogs.Has("ask:Find"));
    struct Step {
        const char* Name;
        std::function<void()> Do;
        std::string Selected;
    } steps[] = {
        {"found", [] {}, "needle@needle one"},
        {"F3", [&] { QTest::keyClick(memo, Qt::Key_F3); }, "NEEDLE@NEEDLE two"},
        {"F3 round from the start", [&] { QTest::keyClick(memo, Qt::Key_F3); }, "needle@needle one"},
        {"Shift+F3 round from the end", [&] { QTest::keyClick(memo, Qt::Key_F3, Qt::ShiftModifier); }, "NEEDLE@NEEDLE two"},
        {"Shift+F3", [&] { QTest::keyClick(memo, Qt::Key_F3, Qt::ShiftModifier); }, "needle@needle one"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.Name);
        s.Do();
        EXPECT_EQ(selected(), s.Selected);
    }
    EXPECT_EQ(Target->TakeAll(), "");
    // Asked again, it starts with the last text; one that is not there is said so.
    Dialogs.NextAnswers = {"absent"};
    Dialogs.Log.clear();
    Form->ViewMenu->FindAction->trigger();
    EXPECT_EQ(Dialogs.AskedText, "needle");
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"ask:Find", "beep"}));
    EXPECT_EQ(Form->StatusBar->currentMessage(), "\"absent\" is not in the console");
    EXPECT_EQ(selected(), "needle@needle one");
}

TEST_F(ViewMenuTest, F3BeforeAnyFindAsksForTheText) {
    Dialogs.NextAnswers.clear();
    QTest::keyClick(Form->RxMemo, Qt::Key_F3);
    EXPECT_EQ(Dialogs.Log, std::vector<std::string>{"ask:Find"});
}

// Clear empties the console; the line still coming is not lost, and shows again.
TEST_F(ViewMenuTest, ClearEmptiesTheConsoleAndKeepsTheLineComing) {
    Form->ViewMenu->ShowPartialAction->trigger();
    Form->ConnectClick(nullptr);
    Receive("one\rtwo\r=> ");
    Form->ViewMenu->ClearAction->trigger();
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"=> "});
    Form->ViewMenu->ShowPartialAction->trigger();
    Form->ViewMenu->ClearAction->trigger();
    EXPECT_TRUE(Form->RxMemo->toPlainText().isEmpty());
    Receive("go\r");
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"=> go"});
    EXPECT_EQ(Form->Processed, (std::vector<std::string>{"one", "two", "=> go"}));
}

// Save writes the console's text, one line a line; when the file cannot be written the error
// box says so and what to do, and a file that was there is left as it was.
TEST_F(ViewMenuTest, SaveConsole) {
    Form->ViewMenu->ShowPartialAction->trigger();
    Receive("boot\r=> ");
    ASSERT_TRUE(MemoComesTo({"", "boot", "=> "}));
    const std::string folder = Map->Folder().string();
    const std::string old = WriteFile("old.txt", std::string(4096, 'o'));
    struct Case {
        const char* Name;
        std::optional<std::string> Chosen;
        rlim_t SizeLimit;  // the largest file the process may write; 0: no limit
        std::string Error;  // part of the error box's text; empty: saved
        std::string Content;  // what the file holds afterwards
    } cases[] = {
        {"a new file", folder + "/console.txt", 0, "", "\nboot\n=> \n"},
        {"over a file that was there", old, 0, "", "\nboot\n=> \n"},
        {"cancelled", std::nullopt, 0, "", ""},
        {"in a folder that does not exist", folder + "/missing/console.txt", 0, "could not be saved to " + folder + "/missing/console.txt", ""},
        {"no room for it", folder + "/old.txt", 4, "could not be saved to " + folder + "/old.txt", std::string(4096, 'o')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Name == std::string("no room for it")) WriteFile("old.txt", std::string(4096, 'o'));
        Dialogs.Log.clear();
        Dialogs.NextSaveResult = c.Chosen;
        rlimit before{};
        getrlimit(RLIMIT_FSIZE, &before);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.SizeLimit > 0) {
            rlimit limit = before;
            limit.rlim_cur = c.SizeLimit;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        Form->ViewMenu->SaveConsoleAction->trigger();
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
        ASSERT_FALSE(Dialogs.Log.empty());
        EXPECT_EQ(Dialogs.Log.front(), "save:Save console as");
        EXPECT_EQ(Dialogs.SaveFilter, "Text Files(*.txt)|*.txt|All Files(*.*)|*.*");
        if (c.Error.empty()) {
            EXPECT_EQ(Dialogs.Log.size(), 1u) << ::testing::PrintToString(Dialogs.Log);
        } else {
            ASSERT_EQ(Dialogs.Log.size(), 2u) << ::testing::PrintToString(Dialogs.Log) << " " << Form->StatusBar->currentMessage().toStdString() << " [" << ReadFile(*c.Chosen) << "]";
            EXPECT_NE(Dialogs.Log[1].find(c.Error), std::string::npos) << Dialogs.Log[1];
            EXPECT_NE(Dialogs.Log[1].find("again"), std::string::npos) << "says what to do: " << Dialogs.Log[1];
        }
        if (c.Chosen) {
            EXPECT_EQ(ReadFile(*c.Chosen), c.Content);
        }
    }
    // The next save starts in the folder of the last one.
    Dialogs.NextSaveResult = std::nullopt;
    Form->ViewMenu->SaveConsoleAction->trigger();
    EXPECT_EQ(Dialogs.SavePath, folder + "/console.txt");
}

// The choices are written to the settings and taken back by a new window; what is missing or
// not understood leaves the window's own defaults.
TEST_F(ViewMenuTest, ChoicesAreRememberedAndTakenBack) {
    const QString file = QString::fromStdString((Map->Folder() / "view.ini").string());
    {
        Form->ViewMenu->ShowPartialAction->trigger();
        Form->ViewMenu->TimestampsAction->trigger();
        Dialogs.NextNumberAnswer = 2500;
        Form->ViewMenu->KeptLinesAction->trigger();
        Form->ViewMenu->LocalEchoAction->trigger();
        Form->ViewMenu->LineEndEitherAction->trigger();
        QSettings settings(file, QSettings::IniFormat);
        Form->ViewMenu->SaveChoices(settings);
    }
    MakeForm();
    {
        QSettings settings(file, QSettings::IniFormat);
        Form->ViewMenu->LoadChoices(settings);
    }
    EXPECT_TRUE(Form->ViewMenu->ShowPartialAction->isChecked());
    EXPECT_TRUE(Form->ViewMenu->TimestampsAction->isChecked());
    EXPECT_TRUE(Form->ViewMenu->KeepLinesAction->isChecked());
    EXPECT_EQ(Form->ViewMenu->KeptLines(), 2500);
    EXPECT_EQ(Form->RxMemo->LineLimit(), 2500);
    EXPECT_FALSE(Form->ViewMenu->LocalEchoAction->isChecked());
    EXPECT_FALSE(Form->RxMemo->LocalEcho());
    EXPECT_TRUE(Form->ViewMenu->LineEndEitherAction->isChecked());
    Receive("a\nb\r");
    EXPECT_EQ(Form->Dialogue().RxLine(), "");

    {
        QSettings settings(file, QSettings::IniFormat);
        settings.clear();
        settings.setValue("view/partialLine", "maybe");
        settings.setValue("view/keptLines", "-5");
        settings.setValue("view/lineEnd", "NUL");
    }
    MakeForm();
    QSettings settings(file, QSettings::IniFormat);
    Form->ViewMenu->LoadChoices(settings);
    EXPECT_FALSE(Form->ViewMenu->ShowPartialAction->isChecked());
    EXPECT_EQ(Form->ViewMenu->KeptLines(), TViewMenu::DefaultKeptLines);
    EXPECT_TRUE(Form->ViewMenu->LineEndCRAction->isChecked());
    EXPECT_TRUE(Form->ViewMenu->LocalEchoAction->isChecked());
    EXPECT_FALSE(Form->ViewMenu->KeepLinesAction->isChecked());
}

// Every Ctrl+letter goes to the board: no entry of the View menu takes one, and each entry has a
// mnemonic of its own.
TEST_F(ViewMenuTest, EntriesTakeNoKeyOfTheBoards) {
    EXPECT_EQ(Form->ViewMenu->Menu->title(), "&View");
    std::vector<QChar> mnemonics;
    for (QAction* action : Form->ViewMenu->Menu->actions()) {
        if (action->isSeparator()) continue;
        SCOPED_TRACE(action->text().toStdString());
        for (const QKeySequence& key : action->shortcuts()) {
            for (int i = 0; i < key.count(); ++i) EXPECT_FALSE(key[i].keyboardModifiers().testFlag(Qt::ControlModifier));
        }
        const QString text = action->text();
        const qsizetype amp = text.indexOf(QLatin1Char('&'));
        ASSERT_GE(amp, 0) << "no mnemonic";
        const QChar mnemonic = text.at(amp + 1).toLower();
        EXPECT_EQ(std::count(mnemonics.begin(), mnemonics.end(), mnemonic), 0) << "taken twice";
        mnemonics.push_back(mnemonic);
    }
    EXPECT_EQ(Form->ViewMenu->FindNextAction->shortcut(), QKeySequence(Qt::Key_F3));
    EXPECT_EQ(Form->ViewMenu->FindPreviousAction->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F3));
}

}  // namespace
}  // namespace flashmon::test
