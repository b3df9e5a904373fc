/*
 * Builds the console window's View menu and carries out its choices. Most of the ticked actions
 * act through their toggled signals, so a click, a remembered setting and a call to setChecked
 * take the same path to the memo or the dialogue. The line being received is read from the
 * dialogue, copied into FPartialLine and drawn in the memo, either at once or when a single-shot
 * timer runs out. LineText prepares a completed line and releases the partial line's time so that
 * the next line gets its own. SaveChoices and LoadChoices share one settings group, and loading
 * relies on the signal connections made in the constructor.
 */
#include "ViewMenu.h"

#include <QAction>
#include <QActionGroup>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QSaveFile>
#include <QSettings>
#include <QStatusBar>
#include <QTextDocument>
#include <QDateTime>
#include <QTime>
#include <QTimer>
#include <QFileInfo>
#include <algorithm>

#include "Monu.h"

namespace flashmon {

namespace {

// Zero cannot be a count: it is what the memo's line limit is given when Keep lines is off.
constexpr int kMinKeptLines = 1;
constexpr int kMaxKeptLines = 10'000'000;
constexpr int kStatusMessageMs = 5000;
// The line being received is drawn a memo frame after the bytes that changed it, at most: a
// prompt shows at once to the eye, while a line that streams in is drawn once or twice, not on
// every read (an 80-character line comes in about fourteen at 57600), and a line that ends
// sooner is drawn only whole.
constexpr int kPartialLineDelayMs = TMemo::FrameMs;
constexpr const char* kSaveFilter = "Text Files(*.txt)|*.txt|All Files(*.*)|*.*";
constexpr const char* kSaveName = "console.txt";

// The locale is fixed, so the label does not change with the system's: 10000 reads "10,000"
// everywhere.
QString KeepLinesText(int Lines) {
    return QStringLiteral("&Keep the last %1 lines").arg(QLocale(QLocale::English).toString(Lines));
}

// The tick is set before the caller connects to toggled, so a starting state runs no handler. It
// must therefore agree with what the memo and the dialogue start with.
QAction* Checkable(QMenu* Menu, const QString& Text, bool Checked) {
    QAction* action = Menu->addAction(Text);
    action->setCheckable(true);
    action->setChecked(Checked);
    return action;
}

}  // namespace

// The handlers take the form as their context because this class is no QObject; Qt drops the
// connections when the form goes. They also capture this, so the menu object has to live as long
// as they can be called.
TViewMenu::TViewMenu(TForm1& Form) : FForm(Form) {
    Menu = Form.MenuBar->addMenu(QStringLiteral("&View"));
    FPartialTimer = new QTimer(&Form);
    FPartialTimer->setSingleShot(true);
    QObject::connect(FPartialTimer, &QTimer::timeout, &FForm, [this] { ShowPartialLine(); });
    ShowPartialAction = Checkable(Menu, QStringLiteral("Show the line being &received"), false);
    QObject::connect(ShowPartialAction, &QAction::toggled, &FForm, [this](bool On) {
        if (On) {
            ShowPartialLine();
        } else {
            // A timer still running needs no stopping here: ShowPartialLine returns early once the
            // action is unticked.
            FForm.RxMemo->ShowPartial(QString());
            FPartialLine.clear();
        }
    });
    TimestampsAction = Checkable(Menu, QStringLiteral("&Timestamps"), false);
    QObject::connect(TimestampsAction, &QAction::toggled, &FForm, [this](bool On) {
        FTimestamps = On;
        // Only the line still being received is drawn again; lines already completed keep the form
        // they were added in.
        if (FForm.RxMemo->PartialShown()) RenderPartialLine();
    });
    Menu->addSeparator();

    KeepLinesAction = Checkable(Menu, KeepLinesText(FKeptLines), false);
    QObject::connect(KeepLinesAction, &QAction::toggled, &FForm,
                     [this](bool On) { FForm.RxMemo->SetLineLimit(On ? FKeptLines : 0); });
    KeptLinesAction = Menu->addAction(QStringLiteral("Scroll&back lines..."));
    QObject::connect(KeptLinesAction, &QAction::triggered, &FForm, [this] {
        FForm.Guarded([this] {
            const std::optional<int> lines =
                FForm.FDialogs.AskNumber("Scrollback", "Lines to keep:", FKeptLines, kMinKeptLines, kMaxKeptLines);
            if (!lines) return;
            // The order covers both states. With the action unticked, this only stores the count,
            // and the tick below applies it through the toggled handler. With it already ticked,
            // this applies the count itself, and the tick below changes nothing and sends no
            // signal.
            SetKeptLines(*lines);
            KeepLinesAction->setChecked(true);
        });
    });
    Menu->addSeparator();

    LocalEchoAction = Checkable(Menu, QStringLiteral("Local &echo"), true);
    QObject::connect(LocalEchoAction, &QAction::toggled, &FForm, [this](bool On) { FForm.RxMemo->SetLocalEcho(On); });
    QMenu* lineEnds = Menu->addMenu(QStringLiteral("Line en&ds"));
    // An action group is exclusive by default, so ticking one line end unticks the one before.
    auto* ends = new QActionGroup(lineEnds);
    const auto lineEnd = [&](const char* Text, TLineEnd End) {
        QAction* action = Checkable(lineEnds, QString::fromLatin1(Text), End == TLineEnd::CR);
        ends->addAction(action);
        // A change toggles two actions, the one left and the one chosen. Only the one turned on
        // may write LineEnd, or the result would depend on the order of the signals. End is
        // captured by value because the handler outlives the constructor.
        QObject::connect(action, &QAction::toggled, &FForm, [this, End](bool On) {
            if (On) FForm.Dialogue().LineEnd = End;
        });
        return action;
    };
    LineEndCRAction = lineEnd("&CR", TLineEnd::CR);
    LineEndLFAction = lineEnd("&LF", TLineEnd::LF);
    LineEndEitherAction = lineEnd("&Either: CR, LF or CR LF", TLineEnd::Either);
    Menu->addSeparator();

    // No Ctrl+letter: those keys go to the board.
    FindAction = Menu->addAction(QStringLiteral("&Find..."));
    QObject::connect(FindAction, &QAction::triggered, &FForm, [this] { FForm.Guarded([this] { FindClick(); }); });
    FindNextAction = Menu->addAction(QStringLiteral("Find &next"));
    FindNextAction->setShortcut(QKeySequence(Qt::Key_F3));
    QObject::connect(FindNextAction, &QAction::triggered, &FForm, [this] { FForm.Guarded([this] { FindAgain(false); }); });
    FindPreviousAction = Menu->addAction(QStringLiteral("Find &previous"));
    FindPreviousAction->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    QObject::connect(FindPreviousAction, &QAction::triggered, &FForm, [this] { FForm.Guarded([this] { FindAgain(true); }); });
    Menu->addSeparator();

    ClearAction = Menu->addAction(QStringLiteral("C&lear console"));
    QObject::connect(ClearAction, &QAction::triggered, &FForm, [this] {
        FForm.RxMemo->ClearLines();
        // What is still coming is shown again; nothing received is dropped.
        FPartialLine.clear();
        // With FPartialLine emptied, a line that has text passes the comparison in ShowPartialLine
        // whether or not the memo still counts a partial line as shown.
        ShowPartialLine();
    });
    SaveConsoleAction = Menu->addAction(QStringLiteral("&Save console as..."));
    QObject::connect(SaveConsoleAction, &QAction::triggered, &FForm, [this] { FForm.Guarded([this] { SaveConsoleClick(); }); });
}

// The stamp is released even with timestamps off, since partial lines are stamped either way. The
// dialogue's LineStamp must still belong to this line when this is called. A line "OK" begun at
// 14:03:07.250 local time becomes "14:03:07.250 OK".
QString TViewMenu::LineText(const QString& Line) {
    FPartialStamped = false;
    if (!FTimestamps) return Line;
    // The time its first byte came off the port, however long it waited to be shown.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        FForm.Dialogue().LineStamp().time_since_epoch()).count();
    return TimeOfDay(QDateTime::fromMSecsSinceEpoch(ms).time()) + QLatin1Char(' ') + Line;
}

QString TViewMenu::TimeOfDay(const QTime& Time) { return Time.toString(QStringLiteral("HH:mm:ss.zzz")); }

void TViewMenu::PartialLineChanged() {
    if (!ShowPartialAction->isChecked()) return;
    const std::string& line = FForm.Dialogue().RxLine();
    // A line shown while it came has the time it began.
    if (line.empty()) {
        FPartialStamped = false;
    } else {
        StampPartialLine();
    }
    // A running timer is not started again: with bytes arriving steadily, a restart each time
    // would keep putting the drawing off.
    if (!FPartialTimer->isActive()) FPartialTimer->start(kPartialLineDelayMs);
}

void TViewMenu::StampPartialLine() {
    if (FPartialStamped) return;
    // When its first byte came off the port; written out only when shown.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        FForm.Dialogue().LineStamp().time_since_epoch()).count();
    // Kept apart from the dialogue's stamp, so drawing the line again, or turning timestamps on
    // halfway through it, shows the same time.
    FPartialStamp = QDateTime::fromMSecsSinceEpoch(ms).time();
    FPartialStamped = true;
}

void TViewMenu::ShowPartialLine() {
    // The drawing happens now, so a pending one is no longer needed; the next change starts the
    // timer afresh.
    FPartialTimer->stop();
    if (!ShowPartialAction->isChecked()) return;
    const std::string& line = FForm.Dialogue().RxLine();
    // Skips needless drawing. If a partial line is shown, an unchanged one is left alone; if none
    // is shown, an empty one is. A shown "abc" whose line has since become empty still goes on, so
    // the old text is replaced.
    if (FForm.RxMemo->PartialShown() ? line == FPartialLine : line.empty()) return;
    StampPartialLine();
    FPartialLine = line;
    RenderPartialLine();
}

void TViewMenu::RenderPartialLine() {
    QString text = QString::fromLocal8Bit(FPartialLine.c_str());
    // An empty line gets no time in front: the memo must receive empty text, as when the choice is
    // turned off, and not a lone timestamp.
    if (FTimestamps && !text.isEmpty()) text.prepend(TimeOfDay(FPartialStamp) + QLatin1Char(' '));
    FForm.RxMemo->ShowPartial(text);
}

// Out-of-range counts are pulled to the nearest bound, so 0 becomes 1. The memo hears of the new
// count only while Keep lines is ticked; otherwise it waits for the tick.
void TViewMenu::SetKeptLines(int Lines) {
    FKeptLines = std::clamp(Lines, kMinKeptLines, kMaxKeptLines);
    KeepLinesAction->setText(KeepLinesText(FKeptLines));
    if (KeepLinesAction->isChecked()) FForm.RxMemo->SetLineLimit(FKeptLines);
}

void TViewMenu::FindClick() {
    const std::optional<std::string> text = FForm.FDialogs.AskText("Find", "Find what:", {}, FFindText);
    // A cancelled or empty answer keeps the previous find text for F3.
    if (!text || text->empty()) return;
    FFindText = *text;
    FindAgain(false);
}

void TViewMenu::FindAgain(bool Backwards) {
    if (FFindText.empty()) {
        // FindClick calls back here only with a text that is not empty, so the two cannot go round
        // endlessly. That first search runs forwards, whichever action began it.
        FindClick();
        return;
    }
    // The view moves to what is found: it must know the newest lines first.
    if (FForm.RxMemo->ViewBehind()) FForm.RxMemo->RepaintChanged();
    const QString what = QString::fromLocal8Bit(FFindText.c_str());
    const QTextDocument::FindFlags flags = Backwards ? QTextDocument::FindBackward : QTextDocument::FindFlags();
    QTextDocument* document = FForm.RxMemo->document();
    // Qt searches on from the selection's far side in the chosen direction, so repeating the
    // search moves past the match selected last time.
    QTextCursor found = document->find(what, FForm.RxMemo->textCursor(), flags);
    if (found.isNull()) {
        // A new cursor stands at the document's start, which is where a forward search begins
        // again; a backward one begins again from the end. A sole match is thus found again.
        QTextCursor end(document);
        if (Backwards) end.movePosition(QTextCursor::End);
        found = document->find(what, end, flags);
    }
    if (found.isNull()) {
        FForm.StatusBar->showMessage(QStringLiteral("\"%1\" is not in the console").arg(what), kStatusMessageMs);
        FForm.FDialogs.MessageBeep();
        return;
    }
    FForm.StatusBar->clearMessage();
    FForm.RxMemo->setTextCursor(found);
    FForm.RxMemo->ensureCursorVisible();
}

void TViewMenu::SaveConsoleClick() {
    const std::string start = FSaveFolder.empty() ? std::string(kSaveName) : FSaveFolder + "/" + kSaveName;
    const std::optional<std::string> path = FForm.FDialogs.SaveFile("Save console as", kSaveFilter, start);
    if (!path) return;
    // Remembered before the save is tried, so another attempt starts in the folder just chosen
    // even if this one fails.
    FSaveFolder = QFileInfo(QString::fromLocal8Bit(path->c_str())).absolutePath().toLocal8Bit().toStdString();
    SaveConsole(*path);
}

void TViewMenu::SaveConsole(const std::string& Path) {
    QByteArray text = FForm.RxMemo->toPlainText().toLocal8Bit();
    // The last line gets its line end too, while an empty console gives an empty file.
    if (!text.isEmpty() && !text.endsWith('\n')) text += '\n';
    // Written aside and put in place whole: a failed save leaves the file that was there. Not
    // buffered: a short write (a full disk) must show as one, and a buffered one is only
    // flushed by the commit, which then takes the file as whole.
    QSaveFile file(QString::fromLocal8Bit(Path.c_str()));
    const bool saved = file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered) &&
                       file.write(text) == text.size() && file.commit();
    if (saved) {
        FForm.StatusBar->showMessage(QStringLiteral("Console saved to %1").arg(file.fileName()), kStatusMessageMs);
        return;
    }
    // Must be read before cancelWriting, which sets an error text of its own and would hide the
    // real reason.
    const std::string reason = file.errorString().toLocal8Bit().toStdString();
    file.cancelWriting();
    FForm.ShowError("The console could not be saved to " + Path + " (" + reason +
              "); nothing there was changed. Save it again to another folder, or make room on the disk");
}

// The keys and words written here are matched exactly by LoadChoices, so both must change
// together. The count is stored even while Keep lines is off.
void TViewMenu::SaveChoices(QSettings& Settings) const {
    Settings.beginGroup(QStringLiteral("view"));
    Settings.setValue(QStringLiteral("partialLine"), ShowPartialAction->isChecked());
    Settings.setValue(QStringLiteral("timestamps"), TimestampsAction->isChecked());
    Settings.setValue(QStringLiteral("keepLines"), KeepLinesAction->isChecked());
    Settings.setValue(QStringLiteral("keptLines"), FKeptLines);
    Settings.setValue(QStringLiteral("localEcho"), LocalEchoAction->isChecked());
    const TLineEnd end = FForm.Dialogue().LineEnd;
    Settings.setValue(QStringLiteral("lineEnd"), end == TLineEnd::LF       ? QStringLiteral("LF")
                                                 : end == TLineEnd::Either ? QStringLiteral("either")
                                                                           : QStringLiteral("CR"));
    Settings.endGroup();
}

void TViewMenu::LoadChoices(QSettings& Settings) {
    Settings.beginGroup(QStringLiteral("view"));
    // What is missing or not understood keeps the window's own choice.
    const auto choice = [&](const char* Key, QAction* Action) {
        // A missing key reads as an empty string and matches neither word, so the action stays as
        // it is. A real change of the tick runs the toggled handler, which applies the choice.
        const QString value = Settings.value(QString::fromLatin1(Key)).toString();
        if (value == QLatin1String("true")) Action->setChecked(true);
        if (value == QLatin1String("false")) Action->setChecked(false);
    };
    bool ok = false;
    const int kept = Settings.value(QStringLiteral("keptLines")).toInt(&ok);
    // A stored count out of range is ignored and not clamped: 0 leaves the present count. This
    // comes before keepLines is read, so that ticking it applies the stored count.
    if (ok && kept >= kMinKeptLines && kept <= kMaxKeptLines) SetKeptLines(kept);
    choice("partialLine", ShowPartialAction);
    choice("timestamps", TimestampsAction);
    choice("keepLines", KeepLinesAction);
    choice("localEcho", LocalEchoAction);
    const QString end = Settings.value(QStringLiteral("lineEnd")).toString();
    if (end == QLatin1String("CR")) LineEndCRAction->setChecked(true);
    if (end == QLatin1String("LF")) LineEndLFAction->setChecked(true);
    if (end == QLatin1String("either")) LineEndEitherAction->setChecked(true);
    Settings.endGroup();
}

}  // namespace flashmon
