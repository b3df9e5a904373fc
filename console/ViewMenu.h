// The View menu: how the console shows what the board sends and what is typed, and finding,
// clearing and saving what it shows. All off or as designed until chosen.
#pragma once

#include <QString>
#include <QTime>
#include <string>

class QAction;
class QMenu;
class QSettings;
class QTimer;

namespace flashmon {

class TForm1;

class TViewMenu {
public:
    // Adds the menu to the window's menu bar.
    explicit TViewMenu(TForm1& Form);

    QMenu* Menu = nullptr;
    QAction* ShowPartialAction;   // the line being received, as it comes
    QAction* TimestampsAction;    // each shown line starts with its local time
    QAction* KeepLinesAction;     // keep the last KeptLines() lines instead of emptying at 500 rows
    QAction* KeptLinesAction;     // asks how many
    QAction* LocalEchoAction;     // typed keys are inserted in the console (on)
    QAction* LineEndCRAction;     // where received lines end: CR (as designed),
    QAction* LineEndLFAction;     // LF,
    QAction* LineEndEitherAction; // or CR, LF and CR LF alike
    QAction* FindAction;
    QAction* FindNextAction;      // F3
    QAction* FindPreviousAction;  // Shift+F3
    QAction* ClearAction;
    QAction* SaveConsoleAction;
    static constexpr int DefaultKeptLines = 10000;
    int KeptLines() const { return FKeptLines; }
    void SetKeptLines(int Lines);
    // Selects the next (or previous) place the find text shows, from the caret on and round
    // again from the other end; says so in the status bar when there is none.
    void FindAgain(bool Backwards);
    // Writes what the console shows to Path, one line a line; an error goes to the error box,
    // and a file that was there is left as it was.
    void SaveConsole(const std::string& Path);
    // The choices, kept by Port > Remember in the same settings as --save and taken back at
    // start-up.
    void SaveChoices(QSettings& Settings) const;
    void LoadChoices(QSettings& Settings);

    // A completed line as the console shows it (its time first, if chosen); the line being
    // received starts afresh.
    QString LineText(const QString& Line);
    // The line being received has changed: drawn within a memo frame.
    void PartialLineChanged();

private:
    // The line being received, shown now (a View menu choice) or within a memo frame of the
    // bytes that changed it (a receive event).
    void ShowPartialLine();
    void StampPartialLine();  // the line's time is now, unless it has one
    void RenderPartialLine();
    static QString TimeOfDay(const QTime& Time);  // HH:MM:SS.mmm
    void FindClick();
    void SaveConsoleClick();

    TForm1& FForm;
    QTimer* FPartialTimer = nullptr;
    bool FPartialStamped = false;  // FPartialStamp is the current line's
    bool FTimestamps = false;
    int FKeptLines = DefaultKeptLines;
    std::string FPartialLine;   // the dialogue's line as the memo shows it
    QTime FPartialStamp;        // when its first bytes came: the whole line's time
    std::string FFindText;
    std::string FSaveFolder;
};

}  // namespace flashmon
