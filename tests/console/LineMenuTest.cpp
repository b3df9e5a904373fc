// The Line menu: the output lines, a break, resetting the board, and pasting the clipboard to
// the board; and the console's own paste keys and context menu.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <chrono>

#include "ConsoleFixture.h"
#include "FakeServer.h"

namespace flashmon::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A console window whose DTR and RTS calls succeed without modem lines, so that tests can read the
// order and times of the calls from the record in Services.
class LineMenuTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // Set after the base has made the window, so the first opening runs without the fake; a
        // window made later by MakeForm opens with it.
        Services.FakeModemLines = true;
    }
    // The escape functions asked for since the window was made, without the ones opening asked.
    std::vector<DWORD> EscapeFunctions() {
        std::vector<DWORD> out;
        for (const auto& e : Services.Escapes()) out.push_back(e.Function);
        return out;
    }
    // Waits until the escape functions asked for number Count.
    std::vector<RefusingServices::TEscape> WaitForEscapes(std::size_t Count) {
        // A timeout is a failure but does not stop the test, and the result may then be shorter
        // than Count. Callers assert the size before they index into it.
        EXPECT_TRUE(SpinUntil([&] { return Services.Escapes().size() >= Count; }, 3s));
        return Services.Escapes();
    }
    // Cuts to whole milliseconds, so 249.9 ms counts as 249.
    static long Ms(Clock::duration D) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(D).count()); }
    void PressInMemo(int Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
        QTest::keyClick(Form->RxMemo, static_cast<Qt::Key>(Key), Modifiers);
    }
};

TEST_F(LineMenuTest, DtrAndRtsFollowTheirChecks) {
    const struct {
        QAction* Check;
        DWORD Off, On;
    } cases[] = {{Form->LineMenu->DtrAction, CLRDTR, SETDTR}, {Form->LineMenu->RtsAction, CLRRTS, SETRTS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Check->text().toStdString());
        // The record is never cleared, so each case looks only at what was added after this point.
        const std::size_t before = Services.Escapes().size();
        ASSERT_TRUE(c.Check->isChecked());  // opening asserts both
        c.Check->trigger();
        EXPECT_FALSE(c.Check->isChecked());
        c.Check->trigger();
        EXPECT_TRUE(c.Check->isChecked());
        const std::vector<DWORD> all = EscapeFunctions();
        // The check starts out on, so the first trigger must lower the line and the second raise
        // it. Comparing the whole tail also catches an extra call.
        EXPECT_EQ(std::vector<DWORD>(all.begin() + static_cast<long>(before), all.end()),
                  (std::vector<DWORD>{c.Off, c.On}));
    }
}

TEST_F(LineMenuTest, ALineTheDeviceCannotDriveKeepsItsCheckAndSaysSo) {
    Services.FakeModemLines = false;  // a pty has no DTR
    Form->LineMenu->DtrAction->trigger();
    // Triggering has already flipped the check by itself; after the failure it must be back on, to
    // match a line that was not changed.
    EXPECT_TRUE(Form->LineMenu->DtrAction->isChecked());
    EXPECT_TRUE(Form->StatusBar->currentMessage().startsWith("Could not set DTR off"))
        << Form->StatusBar->currentMessage().toStdString();
    EXPECT_TRUE(Dialogs.Has("beep"));
}

// A raw TCP port has no lines: each entry says the port cannot, never that it was done.
TEST_F(LineMenuTest, APortWithoutLinesSaysItCannotRatherThanDone) {
    Services.FakeModemLines = false;
    FakeServer server;
    ASSERT_TRUE(Form->PortMenu->ChoosePort(server.Url("socket")));
    const struct {
        const char* What;
        QAction* Entry;
        const char* Said;
    } cases[] = {
        {"break", Form->LineMenu->SendBreakAction, "Could not send a break: "},
        {"DTR", Form->LineMenu->DtrAction, "Could not set DTR off: "},
        {"RTS", Form->LineMenu->RtsAction, "Could not set RTS off: "},
        {"reset", Form->LineMenu->ResetAction, "Could not pulse DTR ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Emptied for each case, so a beep from the one before cannot count for this one.
        Dialogs.Log.clear();
        c.Entry->trigger();
        const QString said = Form->StatusBar->currentMessage();
        EXPECT_TRUE(said.startsWith(c.Said)) << said.toStdString();
        EXPECT_TRUE(said.contains("a raw TCP port (socket://) carries the bytes alone")) << said.toStdString();
        EXPECT_TRUE(Dialogs.Has("beep"));
    }
    EXPECT_TRUE(Form->LineMenu->DtrAction->isChecked());
    EXPECT_TRUE(Form->LineMenu->RtsAction->isChecked());
    // A pulse that failed at its first step must not leave the entry disabled, as it is while a
    // pulse runs.
    EXPECT_TRUE(Form->LineMenu->ResetAction->isEnabled());
    // Nor can it report CTS: hardware flow control is refused when chosen, not found out at the
    // end of a transfer.
    Dialogs.Log.clear();
    EXPECT_FALSE(Form->PortMenu->ChooseFlowControl(TFlowControl::fcCTS));
    ASSERT_FALSE(Dialogs.Log.empty());
    EXPECT_NE(Dialogs.Log.back().find("cannot do hardware flow control"), std::string::npos) << Dialogs.Log.back();
    // The refused choice must leave the earlier setting in force.
    EXPECT_EQ(Form->Comm1->FlowControl(), TFlowControl::fcDefault);
}

TEST_F(LineMenuTest, ReopeningThePortShowsItsLinesAsserted) {
    Form->LineMenu->DtrAction->trigger();
    Form->LineMenu->RtsAction->trigger();
    ASSERT_FALSE(Form->LineMenu->DtrAction->isChecked());
    // Calls the loss handler directly, with the pty still there, so the reconnect can succeed.
    // Both lines were switched off above, and the new opening must show them on again.
    Form->Comm1DeviceLost(nullptr);  // closed; opened again at the next reconnect tick
    ASSERT_TRUE(SpinUntil([&] { return Form->Comm1->Enabled(); }, 3s));
    EXPECT_TRUE(Form->LineMenu->DtrAction->isChecked());
    EXPECT_TRUE(Form->LineMenu->RtsAction->isChecked());
}

TEST_F(LineMenuTest, EntriesAreDisabledWhileThePortIsClosed) {
    Form->Comm1->Close();
    // Emitting the signal by hand refreshes the entries as opening the menu would, without a popup
    // that waits for input.
    emit Form->LineMenu->Menu->aboutToShow();
    for (QAction* entry : {Form->LineMenu->SendBreakAction, Form->LineMenu->DtrAction, Form->LineMenu->RtsAction, Form->LineMenu->ResetAction,
                           Form->LineMenu->ResetOnStartAction, Form->LineMenu->PasteAction, Form->LineMenu->CancelPasteAction}) {
        EXPECT_FALSE(entry->isEnabled()) << entry->text().toStdString();
    }
    // The shortcut's entry may be stale: the paste itself refuses.
    QGuiApplication::clipboard()->setText("ls\n");
    // Goes past the disabled entry, so it is the paste's own check of the port that is tested.
    Form->LineMenu->PasteToBoard("ls\n");
    EXPECT_FALSE(Form->LineMenu->Pasting());
    EXPECT_TRUE(Form->StatusBar->currentMessage().startsWith("Not pasted: the port is closed"));

    Form->Comm1->Open();
    emit Form->LineMenu->Menu->aboutToShow();
    EXPECT_TRUE(Form->LineMenu->SendBreakAction->isEnabled());
    EXPECT_TRUE(Form->LineMenu->ResetAction->isEnabled());
    EXPECT_TRUE(Form->LineMenu->PasteAction->isEnabled());
}

TEST_F(LineMenuTest, BreakLastsAQuarterSecondAndKeepsWhatTheBoardSent) {
    // Noted before the break begins, because a purge at either end of it would discard bytes the
    // board had sent.
    const int purges = Services.Purges;
    Form->LineMenu->SendBreakAction->trigger();
    // The board speaks during the break; none of it is thrown away.
    Receive("before\r");
    const auto escapes = WaitForEscapes(2);
    ASSERT_EQ(escapes.size(), 2u);
    EXPECT_EQ(escapes[0].Function, SETBREAK);
    EXPECT_EQ(escapes[1].Function, CLRBREAK);
    // Measured between the recorded calls, not from the click, so delays before the break starts
    // do not count.
    const long held = Ms(escapes[1].At - escapes[0].At);
    EXPECT_GE(held, TLineMenu::BreakMs - 10);
    EXPECT_LE(held, TLineMenu::BreakMs + 500);
    EXPECT_EQ(Services.Purges, purges);
    EXPECT_EQ(MemoLines().back(), "before");
}

TEST_F(LineMenuTest, ResetPulsesTheChosenLineLowThenHigh) {
    const struct {
        QAction* Via;
        QAction* Check;
        DWORD Low, High;
    } cases[] = {{Form->LineMenu->ResetViaDtrAction, Form->LineMenu->DtrAction, CLRDTR, SETDTR},
                 {Form->LineMenu->ResetViaRtsAction, Form->LineMenu->RtsAction, CLRRTS, SETRTS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Via->text().toStdString());
        c.Via->trigger();
        // Read after the line is chosen, so the pulse's two calls are at before and before + 1.
        const std::size_t before = Services.Escapes().size();
        Form->LineMenu->ResetAction->trigger();
        // The trigger returns while the line is still low; the entry is disabled for that time so
        // that a second pulse cannot overlap the first.
        EXPECT_FALSE(Form->LineMenu->ResetAction->isEnabled());  // one pulse at a time
        const auto escapes = WaitForEscapes(before + 2);
        ASSERT_EQ(escapes.size(), before + 2);
        EXPECT_EQ(escapes[before].Function, c.Low);
        EXPECT_EQ(escapes[before + 1].Function, c.High);
        const long low = Ms(escapes[before + 1].At - escapes[before].At);
        EXPECT_GE(low, ResetPulseLowMs - 10);
        EXPECT_LE(low, ResetPulseLowMs + 500);
        // Waited for, since the raising call is recorded before the window has finished ending the
        // pulse.
        EXPECT_TRUE(SpinUntil([&] { return Form->LineMenu->ResetAction->isEnabled(); }, 1s));
        EXPECT_TRUE(c.Check->isChecked());
    }
}

TEST_F(LineMenuTest, ResetOnStartPulsesOnceArmed) {
    // Off by default: Start alone touches no line, as before.
    QTest::mouseClick(Form->Connect, Qt::LeftButton);
    // Longer than a whole pulse, so one started by mistake would be on record by now.
    QTest::qWait(ResetPulseLowMs + 100);
    EXPECT_TRUE(Services.Escapes().empty());

    // The click has armed the first window, so the second half needs a fresh one that has not been
    // started.
    MakeForm();
    bool armedWhenLowered = false;
    // Runs just before the line is lowered, which makes it the moment to look: the window must
    // already be armed when the board resets, or the board's first output could come too early for
    // it.
    Services.OnEscape = [&](DWORD Function) {
        if (Function == CLRDTR) armedWhenLowered = Form->Dialogue().Downloading;
    };
    const std::size_t before = Services.Escapes().size();
    Form->LineMenu->ResetOnStartAction->trigger();
    QTest::mouseClick(Form->Connect, Qt::LeftButton);
    const auto escapes = WaitForEscapes(before + 2);
    // The callback refers to a local variable, while Services lives on after the test body, so it
    // must be removed before this function returns.
    Services.OnEscape = nullptr;
    ASSERT_EQ(escapes.size(), before + 2);
    EXPECT_EQ(escapes[before].Function, CLRDTR);
    EXPECT_EQ(escapes[before + 1].Function, SETDTR);
    EXPECT_TRUE(armedWhenLowered);
}

// ---- Paste to board ---------------------------------------------------------------------

TEST_F(LineMenuTest, PasteBytesSendLineEndsAsEnterDoes) {
    // A line end in any of the three styles becomes one carriage return: "a\r\nb\r\n" shrinks from
    // six bytes to four. Two ends in a row stay two, so blank lines survive, and a text without a
    // final line end gets none.
    const struct {
        const char* Text;
        std::string Bytes;
    } cases[] = {
        {"ls -l\n", "ls -l\r"},
        {"a\r\nb\r\n", "a\rb\r"},
        {"a\n\nb", "a\r\rb"},
        {"a\rb", "a\rb"},
        {"\n", "\r"},
        {"tab\there", "tab\there"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PasteBytes(QString::fromUtf8(c.Text)), c.Bytes) << c.Text;
}

TEST_F(LineMenuTest, PasteIsPacedAndArrivesWhole) {
    std::string text;
    // Each line is 12 bytes with its end, so the paste is 48 bytes: 44 characters and 4 line ends.
    for (int line = 0; line < 4; ++line) text += "echo line " + std::to_string(line) + "\n";
    std::string expected = PasteBytes(QString::fromStdString(text));
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
    const QString shown = Form->RxMemo->toPlainText();
    const auto start = Clock::now();
    Form->LineMenu->PasteAction->trigger();
    EXPECT_TRUE(Form->LineMenu->Pasting());
    // No faster than a byte each PasteByteMs: in the first 100 ms, at most about 20 of its 52
    // bytes (more if the timers run late, never all at once).
    QTest::qWait(100);
    // A quiet time of 0 takes what has come without waiting for more, which keeps the byte count
    // and the elapsed time close together.
    const std::string early = Target->TakeAll(0);
    const long elapsed = Ms(Clock::now() - start);
    // The limit follows the time really taken, so a slow machine does not fail it. If a byte took
    // 5 ms, 100 ms would allow 100 / 5 + 2 = 22 bytes.
    EXPECT_LE(static_cast<long>(early.size()), elapsed / TLineMenu::PasteByteMs + 2) << elapsed << " ms";
    ASSERT_TRUE(SpinUntil([&] { return !Form->LineMenu->Pasting(); }, 5s));
    const std::string rest = Target->TakeAll();
    // Joining both parts shows that nothing was lost, doubled or reordered across the pauses.
    EXPECT_EQ(early + rest, expected);
    // The memo shows only what the board sends back, not the paste.
    EXPECT_EQ(Form->RxMemo->toPlainText(), shown);
    // Each line end waits longer: the whole takes at least the sum of the pauses.
    EXPECT_GE(Ms(Clock::now() - start), 4 * TLineMenu::PasteLineMs + 40 * TLineMenu::PasteByteMs);
}

TEST_F(LineMenuTest, EscCancelsAPasteAndGoesNowhere) {
    QGuiApplication::clipboard()->setText(QString(400, QLatin1Char('x')));
    Form->LineMenu->PasteAction->trigger();
    QTest::qWait(30);
    // The key is only a fair test if the paste is still running, so 400 bytes must not be through
    // after 30 ms.
    ASSERT_TRUE(Form->LineMenu->Pasting());
    PressInMemo(Qt::Key_Escape);
    EXPECT_FALSE(Form->LineMenu->Pasting());
    EXPECT_TRUE(Form->StatusBar->currentMessage().startsWith("Paste cancelled"));
    QTest::qWait(50);
    const std::string got = Target->TakeAll();
    EXPECT_LT(got.size(), 400u);
    // How many bytes got out depends on timing, so only their kind is checked, against as many 'x'
    // as arrived.
    EXPECT_EQ(got, std::string(got.size(), 'x'));  // no Esc among them
    // With no paste running, Esc is a key for the board again.
    PressInMemo(Qt::Key_Escape);
    EXPECT_EQ(Target->Take(1), "\x1b");
}

TEST_F(LineMenuTest, StartStopsAPasteAndNoPasteRunsWhileArmed) {
    QGuiApplication::clipboard()->setText(QString(400, QLatin1Char('y')));
    Form->LineMenu->PasteAction->trigger();
    QTest::qWait(30);
    QTest::mouseClick(Form->Connect, Qt::LeftButton);
    EXPECT_FALSE(Form->LineMenu->Pasting());
    // Clears away what the stopped paste had already sent, so the last check sees only bytes sent
    // after it.
    Target->TakeAll();
    Form->LineMenu->PasteClipboard();  // as Shift+Insert in the console does
    EXPECT_FALSE(Form->LineMenu->Pasting());
    EXPECT_TRUE(Form->StatusBar->currentMessage().startsWith("Not pasted: a download is under way"));
    // Gives a paste started by mistake time to send something before the line is checked for
    // silence.
    QTest::qWait(50);
    EXPECT_EQ(Target->TakeAll(), "");
}

TEST_F(LineMenuTest, ConsolePasteKeysNeverPasteIntoTheMemo) {
    QGuiApplication::clipboard()->setText("ab\ncd");
    const QString shown = Form->RxMemo->toPlainText();
    // Ctrl+V is a key for the board, as before, and nothing more.
    PressInMemo(Qt::Key_V, Qt::ControlModifier);
    // V is the 22nd letter, hence 0x16. Collect goes on until the line is quiet, so clipboard text
    // sent after that byte would show as well.
    EXPECT_EQ(Target->Collect(1), "\x16");
    EXPECT_FALSE(Form->LineMenu->Pasting());
    // Shift+Insert pastes to the board.
    PressInMemo(Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_TRUE(Form->LineMenu->Pasting());
    ASSERT_TRUE(SpinUntil([&] { return !Form->LineMenu->Pasting(); }));
    // The clipboard's line break arrives as a carriage return, which makes five bytes in all.
    EXPECT_EQ(Target->Collect(5), "ab\rcd");
    EXPECT_EQ(Form->RxMemo->toPlainText(), shown);
}

TEST_F(LineMenuTest, ContextMenuPastesToTheBoard) {
    QGuiApplication::clipboard()->setText("help\n");
    const QString shown = Form->RxMemo->toPlainText();
    std::vector<std::string> entries;
    bool hadToolkitPaste = false;
    // The open menu runs its own event loop, and sendEvent below does not return until it closes.
    // The timer is therefore set first and fires inside that loop.
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // Without a popup the list of entries stays empty, and the search for the paste entry
        // below fails the test.
        if (menu == nullptr) return;
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator()) entries.push_back(a->text().toStdString());
            // Qt gives the paste entry of its standard text menu this object name. That entry
            // would insert into the memo, so it must not be there.
            if (a->objectName() == QLatin1String("edit-paste")) hadToolkitPaste = true;
        }
        // A second pass, so that every entry has been listed before the menu closes. The action
        // belongs to the Line menu and can still be triggered after that; the popup is not touched
        // again.
        for (QAction* a : menu->actions()) {
            if (a == Form->LineMenu->PasteAction) {
                menu->close();
                a->trigger();
                return;
            }
        }
        // Reached when the entry is not there; the menu must close even so, or the test would
        // hang.
        menu->close();
    });
    const QPoint at = Form->RxMemo->viewport()->rect().center();
    // Sent to the viewport, the child widget that receives the mouse events of a scrolling text
    // view. The event carries the same point in local and in screen coordinates.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, Form->RxMemo->viewport()->mapToGlobal(at));
    QApplication::sendEvent(Form->RxMemo->viewport(), &event);
    EXPECT_FALSE(hadToolkitPaste);
    ASSERT_TRUE(SpinUntil([&] { return !Form->LineMenu->Pasting(); }));
    EXPECT_NE(std::find(entries.begin(), entries.end(), "&Paste to board"), entries.end());
    EXPECT_EQ(Target->Collect(5), "help\r");
    EXPECT_EQ(Form->RxMemo->toPlainText(), shown);
}

}  // namespace
}  // namespace flashmon::test
