// The Line menu: the port's output lines (DTR, RTS, a break), resetting the board through one of
// them, and pasting the clipboard to the board as typed keys, paced for its line editor.
#pragma once

#include <QString>
#include <cstddef>
#include <string>

#include "ResetPulse.h"

class QAction;
class QMenu;
class QTimer;

namespace flashmon {

class TForm1;

class TLineMenu {
public:
    // Adds the menu to the window's menu bar and takes over the console's paste.
    explicit TLineMenu(TForm1& Form);

    QMenu* Menu = nullptr;
    QAction* SendBreakAction = nullptr;
    QAction* DtrAction = nullptr;           // checkable: DTR asserted
    QAction* RtsAction = nullptr;           // checkable: RTS asserted
    QAction* ResetAction = nullptr;         // pulses the reset line
    QAction* ResetViaDtrAction = nullptr;   // the reset line: DTR, or
    QAction* ResetViaRtsAction = nullptr;   // RTS
    QAction* ResetOnStartAction = nullptr;  // checkable: Start pulses the reset line once armed
    QAction* PasteAction = nullptr;         // also Shift+Insert and the console's context menu
    QAction* CancelPasteAction = nullptr;   // also Esc in the console while a paste runs
    static constexpr int BreakMs = 250;
    // A paste's pace: between bytes, and after each CR (a board echoes and parses a line there).
    static constexpr int PasteByteMs = 5;
    static constexpr int PasteLineMs = 60;
    // Sends Text to the board as typed keys, paced (after a paste still running). Refused, with
    // a word in the status bar, while the port is closed or a download is armed.
    void PasteToBoard(const QString& Text);
    void PasteClipboard();
    void CancelPaste();
    bool Pasting() const;
    // The port has been opened again: its output lines are as opening leaves them, asserted.
    void PortOpened();
    // What the port allows now: entries enabled or not.
    void Update();
    // Start was pressed: a paste stops, and the board is reset if so chosen.
    void StartPressed();
    // The window closes: a paste and a break end.
    void End();

private:
    void SetOutputLine(QAction* Check, TResetLine Line, bool High);
    void SendBreak();
    void ResetBoard();
    void PasteTick();
    void StopPaste(const QString& Why);

    TForm1& FForm;
    QTimer* FPasteTimer = nullptr;
    std::string FPasteBytes;  // the paste, sent and to send
    std::size_t FPasteSent = 0;
    bool FBreaking = false;
    bool FResetting = false;
};

}  // namespace flashmon
