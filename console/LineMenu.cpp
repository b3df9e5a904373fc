/*
 * Works the port's output lines and types clipboard text to the board, using single-shot timers so
 * that the main thread never waits for a break, a reset pulse or a paste to finish. The
 * constructor wires the menu entries and the console's paste hooks to the handlers, which run
 * inside FForm.Guarded. Update enables entries from the port's state and the work under way, but
 * an open menu can be out of date, so the handlers test those conditions again themselves. A break
 * is tracked by FBreaking, a reset by FResetting, and a paste by FPasteBytes with FPasteSent, the
 * count already sent.
 */
#include "LineMenu.h"

#include <QAction>
#include <QActionGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <exception>
#include <memory>
#include <stdexcept>

#include "Monu.h"
#include "PortOpen.h"
#include "Transferring.h"

namespace flashmon {

namespace {

// How long a word about the line stays in the status bar.
constexpr int kNoticeMs = 5000;
// Said when a line control comes from a menu that was open as the transfer began.
constexpr const char* kLineKeptText = "The line stays as it is until the transfer has ended";

// Decodes with the same local 8-bit encoding PasteBytes encodes with. Going through c_str(), the
// text ends at its first zero byte.
QString Local(const std::string& Text) { return QString::fromLocal8Bit(Text.c_str()); }

// Why a line control failed: that the port cannot do it at all, where it cannot, else the
// component's words.
QString Why(const TComm& Port, const std::exception& Error) {
    const std::string cannot = CannotDriveLines(Port, Error);
    return Local(cannot.empty() ? std::string(Error.what()) : cannot);
}

}  // namespace

// Makes each line ending a single CR, the byte the Enter key stands for: "a\r\nb\nc" becomes a,
// CR, b, CR, c. The LF after a CR is dropped and a lone LF turns into a CR, so an empty line still
// sends its own CR.
std::string PasteBytes(const QString& Text) {
    const QByteArray local = Text.toLocal8Bit();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(local.size()));
    for (qsizetype i = 0; i < local.size(); ++i) {
        const char c = local[i];
        if (c == '\n') {
            // CRLF has sent its CR already.
            if (i == 0 || local[i - 1] != '\r') bytes += '\r';
            continue;
        }
        bytes += c;
    }
    return bytes;
}

// The handlers hold a bare pointer to this object, while their connections last as long as the
// window and the actions do. This object must therefore stay alive for as long as the window can
// still trigger them.
TLineMenu::TLineMenu(TForm1& Form) : FForm(Form) {
    Menu = Form.MenuBar->addMenu(QStringLiteral("&Line"));
    // The wrapper takes no argument, so the checked state that triggered carries is dropped. DTR
    // and RTS need that state and have lambdas of their own.
    auto guarded = [this](auto Handler) { return [this, Handler] { FForm.Guarded(Handler); }; };

    SendBreakAction = Menu->addAction(QStringLiteral("Send &break"));
    QObject::connect(SendBreakAction, &QAction::triggered, &FForm, guarded([this] { SendBreak(); }));
    Menu->addSeparator();

    // Opening the port asserts both lines, so both start checked.
    DtrAction = Menu->addAction(QStringLiteral("&DTR"));
    DtrAction->setCheckable(true);
    DtrAction->setChecked(true);
    // The triggered signal comes from the user's choice, after the check has flipped, and not from
    // setChecked. The code can therefore correct a check without driving the line again.
    QObject::connect(DtrAction, &QAction::triggered, &FForm,
                     [this](bool On) { FForm.Guarded([&] { SetOutputLine(DtrAction, TResetLine::DTR, On); }); });
    RtsAction = Menu->addAction(QStringLiteral("&RTS"));
    RtsAction->setCheckable(true);
    RtsAction->setChecked(true);
    QObject::connect(RtsAction, &QAction::triggered, &FForm,
                     [this](bool On) { FForm.Guarded([&] { SetOutputLine(RtsAction, TResetLine::RTS, On); }); });
    Menu->addSeparator();

    ResetAction = Menu->addAction(QStringLiteral("R&eset board"));
    QObject::connect(ResetAction, &QAction::triggered, &FForm, guarded([this] { ResetBoard(); }));
    QMenu* via = Menu->addMenu(QStringLiteral("Reset &via"));
    // An action group is exclusive by default, so checking one line unchecks the other and
    // ResetBoard need only look at the RTS entry.
    auto* viaGroup = new QActionGroup(via);
    ResetViaDtrAction = via->addAction(QStringLiteral("&DTR"));
    ResetViaRtsAction = via->addAction(QStringLiteral("&RTS"));
    for (QAction* line : {ResetViaDtrAction, ResetViaRtsAction}) {
        line->setCheckable(true);
        viaGroup->addAction(line);
    }
    ResetViaDtrAction->setChecked(true);  // as --reset-dtr
    // No handler is connected: StartPressed reads the check when it is needed.
    ResetOnStartAction = Menu->addAction(QStringLiteral("Reset board on &Start"));
    ResetOnStartAction->setCheckable(true);
    Menu->addSeparator();

    // Shift+Insert, not Ctrl+V: Ctrl+V is a key for the board (0x16). The console takes the key
    // itself (TMemo); the shortcut serves the rest of the window.
    PasteAction = Menu->addAction(QStringLiteral("&Paste to board"));
    PasteAction->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_Insert));
    PasteAction->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(PasteAction, &QAction::triggered, &FForm, guarded([this] { PasteClipboard(); }));
    CancelPasteAction = Menu->addAction(QStringLiteral("&Cancel paste"));
    QObject::connect(CancelPasteAction, &QAction::triggered, &FForm, guarded([this] { CancelPaste(); }));

    // The console's own Paste would put the clipboard into the memo only, never to the board.
    FForm.RxMemo->OnPasteText = [this](const QString& Text) { FForm.Guarded([&] { PasteToBoard(Text); }); };
    // Inside this lambda Menu is the console's context menu, not the member. Update runs first
    // because opening that menu does not raise the Line menu's aboutToShow.
    FForm.RxMemo->OnContextMenu = [this](QMenu* Menu) {
        Update();
        for (QAction* entry : Menu->actions()) {
            if (entry->objectName() != QLatin1String("edit-paste")) continue;
            // Inserted before the old entry is removed, since that entry marks the place.
            // PasteAction still belongs to the Line menu, so it survives when the context menu is
            // deleted.
            Menu->insertAction(entry, PasteAction);
            Menu->removeAction(entry);
            break;
        }
    };

    // Single-shot because PasteTick picks the next delay from the byte it has just sent. The
    // precise type matters at a pace of a few milliseconds.
    FPasteTimer = new QTimer(&FForm);
    FPasteTimer->setSingleShot(true);
    FPasteTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(FPasteTimer, &QTimer::timeout, &FForm, guarded([this] { PasteTick(); }));

    // What the port allows is looked at as the menu opens: it may have closed or opened since.
    QObject::connect(Menu, &QMenu::aboutToShow, &FForm, [this] { Update(); });
}

void TLineMenu::Update() {
    const bool open = FForm.Comm1 != nullptr && FForm.Comm1->Enabled();
    for (QAction* entry : {SendBreakAction, DtrAction, RtsAction, ResetOnStartAction, PasteAction}) {
        entry->setEnabled(open);
    }
    // These calls must follow the loop, which sets entries by the open port alone; here they are
    // narrowed further. Cancel depends only on a paste being there, so it works on a closed port
    // too.
    SendBreakAction->setEnabled(open && !FBreaking);
    ResetAction->setEnabled(open && !FResetting);
    PasteAction->setEnabled(open && !FForm.Dialogue().Downloading);
    CancelPasteAction->setEnabled(Pasting());
}

// Only the checks are brought into line here; nothing is written to the port.
void TLineMenu::PortOpened() {
    DtrAction->setChecked(true);
    RtsAction->setChecked(true);
    Update();
}

void TLineMenu::SetOutputLine(QAction* Check, TResetLine Line, bool High) {
    // From a menu opened before the transfer began: the line would change in mid-record.
    if (FForm.Transfer->Transferring()) {
        // The click has already flipped the check, so a refusal has to flip it back.
        Check->setChecked(!High);
        FForm.Transfer->Refuse(kLineKeptText);
        return;
    }
    try {
        // Thrown so that a closed port takes the same path as a failed call: check restored,
        // message, beep.
        if (!FForm.Comm1->Enabled()) throw std::runtime_error("the port is closed");
        SetResetLine(*FForm.Comm1, Line, High);
    } catch (const std::exception& e) {
        // The check shows the line as it is.
        Check->setChecked(!High);
        FForm.StatusBar->showMessage(QStringLiteral("Could not set %1 %2: %3")
                                   .arg(QString::fromLatin1(ResetLineName(Line)),
                                        High ? QStringLiteral("on") : QStringLiteral("off"), Why(*FForm.Comm1, e)),
                               kNoticeMs);
        FForm.Beep();
    }
}

void TLineMenu::SendBreak() {
    if (FForm.Transfer->Transferring()) return FForm.Transfer->Refuse(kLineKeptText);
    // A second break is kept out while one runs, because the first one's timer would end it early.
    if (!FForm.Comm1->Enabled() || FBreaking) return;
    // EscapeComm rather than SetBREAKState: that one also empties both queues, and what the
    // board sent just before is kept.
    try {
        FForm.Comm1->EscapeComm(SETBREAK);
    } catch (const std::exception& e) {
        FForm.StatusBar->showMessage(QStringLiteral("Could not send a break: %1").arg(Why(*FForm.Comm1, e)), kNoticeMs);
        FForm.Beep();
        return;
    }
    // Set only once the break has begun, so a failed attempt leaves the entry usable.
    FBreaking = true;
    Update();
    FForm.StatusBar->showMessage(QStringLiteral("Break sent"), kNoticeMs);
    QTimer::singleShot(BreakMs, &FForm, [this] {
        if (!FBreaking) return;  // ended already, as the window closed
        // Cleared before the port is touched, so neither a closed port nor a failing call leaves
        // Send break disabled.
        FBreaking = false;
        Update();
        try {
            if (FForm.Comm1->Enabled()) FForm.Comm1->EscapeComm(CLRBREAK);
        } catch (const std::exception& e) {
            FForm.StatusBar->showMessage(QStringLiteral("Could not end the break: %1").arg(Local(e.what())), kNoticeMs);
            FForm.Beep();
        }
    });
}

void TLineMenu::ResetBoard() {
    if (FForm.Transfer->Transferring()) return FForm.Transfer->Refuse(kLineKeptText);
    if (!FForm.Comm1->Enabled() || FResetting) return;
    const TResetLine line = ResetViaRtsAction->isChecked() ? TResetLine::RTS : TResetLine::DTR;
    QAction* check = line == TResetLine::RTS ? RtsAction : DtrAction;
    const QString name = QString::fromLatin1(ResetLineName(line));
    // Shared by the two callbacks, which may run after this function has returned. A failed raise
    // sets it to false, and the finishing callback then leaves the line's check off.
    auto raised = std::make_shared<bool>(true);
    try {
        PulseResetLine(
            *FForm.Comm1, line, [this](int Ms, std::function<void()> Then) { QTimer::singleShot(Ms, &FForm, std::move(Then)); },
            [this, name, raised](const std::string& Why) {
                *raised = false;
                FForm.StatusBar->showMessage(QStringLiteral("Could not raise %1 again: %2").arg(name, Local(Why)), kNoticeMs);
                FForm.Beep();
            },
            [this, check, raised] {
                FResetting = false;
                if (FForm.Comm1->Enabled() && *raised) check->setChecked(true);
                Update();
            });
    } catch (const std::exception& e) {
        FForm.StatusBar->showMessage(
            QStringLiteral("Could not pulse %1 (%2); reset the board by hand.").arg(name, Why(*FForm.Comm1, e)), kNoticeMs);
        FForm.Beep();
        return;
    }
    // Set after the call, which relies on the finishing callback coming later from the timer: if
    // it ran inside the call, this would overwrite its false and block further resets.
    FResetting = true;
    check->setChecked(false);
    Update();
    FForm.StatusBar->showMessage(QStringLiteral("Board reset through %1").arg(name), kNoticeMs);
}

void TLineMenu::StartPressed() {
    // The armed dialogue answers the loader's prompts; pasted keys would get in their way.
    if (Pasting()) StopPaste(QStringLiteral("Paste stopped: Start was pressed"));
    // ResetBoard makes its own tests, so with a closed port or a pulse under way this does
    // nothing.
    if (ResetOnStartAction->isChecked()) ResetBoard();
}

void TLineMenu::End() {
    if (Pasting()) StopPaste(QStringLiteral("Paste stopped"));
    if (FBreaking) {
        // Makes the pending timer from SendBreak return without acting, as the break is ended here
        // instead.
        FBreaking = false;
        try {
            if (FForm.Comm1->Enabled()) FForm.Comm1->EscapeComm(CLRBREAK);
        } catch (const std::exception&) {
            // Closing the port ends the break as well.
        }
    }
}

// ---- Paste to board ---------------------------------------------------------------------

bool TLineMenu::Pasting() const { return FPasteSent < FPasteBytes.size(); }

void TLineMenu::PasteClipboard() { PasteToBoard(QGuiApplication::clipboard()->text()); }

// The refusals are tested in order and only the first that applies is shown. Text accepted during
// a running paste is appended: with 2 of 10 bytes sent, 4 more make it 2 of 14.
void TLineMenu::PasteToBoard(const QString& Text) {
    QString refusal;
    const std::string bytes = PasteBytes(Text);
    if (!FForm.Comm1->Enabled()) {
        refusal = QStringLiteral("Not pasted: the port is closed");
    } else if (FForm.Dialogue().Downloading) {
        refusal = QStringLiteral("Not pasted: a download is under way (after Start); paste once it has ended");
    } else if (bytes.empty()) {
        refusal = QStringLiteral("Not pasted: the clipboard holds no text");
    }
    if (!refusal.isEmpty()) {
        FForm.StatusBar->showMessage(refusal, kNoticeMs);
        FForm.Beep();
        return;
    }
    if (!Pasting()) {
        FPasteBytes.clear();
        FPasteSent = 0;
    }
    FPasteBytes += bytes;
    Update();
    // A running timer is left alone, since restarting it at 0 would cut short the pause after a
    // CR.
    if (!FPasteTimer->isActive()) FPasteTimer->start(0);
}

// Sends one byte for each timer shot. The port and the download state are tested every time,
// because either can change between two bytes.
void TLineMenu::PasteTick() {
    if (!Pasting()) return;
    if (!FForm.Comm1->Enabled()) return StopPaste(QStringLiteral("Paste stopped: the port closed"));
    if (FForm.Dialogue().Downloading) return StopPaste(QStringLiteral("Paste stopped: a download was started"));
    const char byte = FPasteBytes[FPasteSent];
    if (FForm.Comm1->Write(&byte, 1) < 0) return StopPaste(QStringLiteral("Paste stopped: the port took no more"));
    // Counted only after the write has succeeded, so the total StopPaste reports leaves out a byte
    // that failed.
    ++FPasteSent;
    if (!Pasting()) {
        FForm.StatusBar->showMessage(QStringLiteral("Pasted %1 bytes to the board").arg(FPasteBytes.size()), kNoticeMs);
        FPasteBytes.clear();
        FPasteSent = 0;
        Update();
        return;
    }
    FForm.StatusBar->showMessage(QStringLiteral("Pasting to the board: %1 of %2 bytes (Esc in the console cancels)")
                               .arg(FPasteSent)
                               .arg(FPasteBytes.size()));
    // The delay follows the byte just sent. For "ab\ncd" the bytes a, b, CR, c, d leave at about
    // 0, 5, 10, 70 and 75 ms.
    FPasteTimer->start(byte == '\r' ? PasteLineMs : PasteByteMs);
}

void TLineMenu::CancelPaste() {
    if (Pasting()) StopPaste(QStringLiteral("Paste cancelled"));
}

// Drops what is unsent; bytes already written are not taken back. The message must be built before
// the buffer and count are cleared, and Update comes last so that Cancel paste is disabled.
void TLineMenu::StopPaste(const QString& Why) {
    FPasteTimer->stop();
    FForm.StatusBar->showMessage(
        QStringLiteral("%1 (%2 of %3 bytes sent)").arg(Why).arg(FPasteSent).arg(FPasteBytes.size()), kNoticeMs);
    FPasteBytes.clear();
    FPasteSent = 0;
    Update();
}

}  // namespace flashmon
