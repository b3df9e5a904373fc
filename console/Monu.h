// Unit Monu: the download console's one window, TForm1.
//
// The window is the target board's console and drives its boot loader through the download
// dialogue (Dialogue.h), whose face it is: received bytes become lines in RxMemo
// (Receive.cpp), typed keys go to the board (Receive.cpp), the boot loader's prompts are
// answered by ProcessLine (Prompts.cpp), and the image file is sent by SendHexFile
// (Transfer.cpp). Window.cpp builds the window from its design, holds the buttons' handlers
// and shows what the dialogue asks.
#pragma once

#include <QTime>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Comm.h"
#include "Dialogs.h"
#include "Dialogue.h"
#include "Memo.h"
#include "ResetPulse.h"
#include "StartOptions.h"
#include "TextFile.h"
#include "device/PortList.h"

class QAction;
class QCloseEvent;
class QFrame;
class QKeyEvent;
class QLabel;
class QMenu;
class QMenuBar;
class QSettings;
class QProgressBar;
class QStatusBar;
class QPushButton;
class QShortcut;
class QTimer;

namespace flashmon {

// The open dialog's settings: the designed two entries first, then S-record images.
struct TOpenDialog {
    std::string Filter =
        "HEX Files(*.hex)|*.hex|All Files(*.*)|*.*|"
        "S-record Files(*.srec;*.s19;*.s28;*.s37;*.mot)|*.srec;*.s19;*.s28;*.s37;*.mot";
    std::string InitialDir = ".";
};

// Enumerates what a closing window does; the main window's close ends the application.
enum class TCloseAction : std::uint8_t { caNone, caHide, caFree, caMinimize };

class TForm1 : public QWidget, private TDownloadView, private TDownloadDialogue::TBacklogView {
    // The dialogue comes first: the download fields below are its own.
    class TFormDialogue;
    std::unique_ptr<TFormDialogue> FDialogue;

public:
    // Builds the window from its design, makes Comm1 from its stored settings on Devices, and
    // runs FormCreate once, before the window is first shown. An error that leaves FormCreate
    // is shown in the error box and the window is built all the same.
    explicit TForm1(TConsoleDialogs& Dialogs,
                    device::DeviceServices& Devices = device::PlatformDeviceServices(),
                    QWidget* Parent = nullptr);
    // The same, with what the command line asks: another port, an image, a session log.
    TForm1(TConsoleDialogs& Dialogs, TStartOptions Options,
           device::DeviceServices& Devices = device::PlatformDeviceServices(), QWidget* Parent = nullptr);
    ~TForm1() override;

    // The window's parts, in design order.
    QPushButton* Connect;
    QPushButton* Quit;
    QLabel* Label1;
    QLabel* lblMessage;
    QProgressBar* pBar1;
    QFrame* Panel1;
    TMemo* RxMemo;
    TOpenDialog OpenDialog1;
    QPushButton* Fopen;
    TComm* Comm1;
    QLabel* Label2;

    // Around the designed form: the menu bar above it, the status bar below. The designed
    // controls sit in Client at their designed places. No menu takes a key the console sends to
    // the board (every Ctrl+letter goes there): menus open by mnemonic (Alt+letter) and use
    // function keys and Shift+Insert.
    QWidget* Client;
    QMenuBar* MenuBar;
    QMenu* FileMenu;
    QMenu* PortMenu;
    QMenu* ViewMenu;
    QMenu* LineMenu;
    QStatusBar* StatusBar;

    // The View menu's choices, kept by Port > Remember in the same settings as --save and taken
    // back at start-up (ViewMenu.cpp).
    void SaveViewChoices(QSettings& Settings) const;
    void LoadViewChoices(QSettings& Settings);

    // The download, held by the dialogue (which alone starts and ends it).
    std::int32_t& OkayCount;
    std::int32_t& EraseCount;
    const bool& Downloading;
    std::string& HexFileName;

    // Window and start-up
    void FormCreate(TObject* Sender);
    void ConnectClick(TObject* Sender);
    void QuitClick(TObject* Sender);
    void FormClose(TObject* Sender, TCloseAction& Action);
    void FopenClick(TObject* Sender);

    // Receive and keys
    void Comm1RxChar(TObject* Sender, DWORD Count);
    void RxMemoKeyPress(TObject* Sender, char& Key);

    // The device has gone away (unplugged, or the board's USB re-enumerated): Comm1's
    // OnDeviceLost. Shows "Disconnected", closes the port and waits for the device to return.
    void Comm1DeviceLost(TObject* Sender);
    // While Comm1's device is missing (gone, or never there), the port is opened again by name
    // this often, until it opens.
    static constexpr int ReconnectIntervalMs = 500;
    bool WaitingForDevice() const;

    // Boot prompts. Virtual only so that tests can see the lines handed on.
    virtual void ProcessLine(const char* Line);

    // Image transfer
    void SendHexFile();
    // Makes the stream the image file is read with (tests put in one whose reads fail).
    std::function<std::unique_ptr<TTextFile>()>& NewImageStream;
    std::int32_t FileSizeOf(TTextFile& File);
    std::int32_t HexPairToByte(char High, char Low);
    std::int32_t HexDigitValue(char Digit);

    // The status line (lblMessage's caption).
    QString Status() const;
    // The console line being assembled (the dialogue's).
    std::string& RxLine();

    // Writes one of flashmon's own marked lines to the session log, if there is one; never
    // seen by the prompt reactions.
    void LogEvent(const std::string& Text);
    // After an Open: logs the connection, or says why the device could not be opened (on
    // standard error and in the status line's tooltip).
    void ReportConnection();
    // Takes Path as the image, as File Open does: HexFileName and the caption.
    void ChooseImage(const std::string& Path);

    // The stored settings of Comm1 in the window's design.
    static const char* const Comm1Design;

    // ---- Port menu, line settings, Remember, port status (PortMenu.cpp) --------------------
    // Closes the port and opens Path instead (a device, or an rfc2217:// or socket:// URL),
    // saying why it failed as at start-up, and waiting for a device that is not there. A
    // download armed stays armed. Refused with a message while an image is being sent.
    bool ChoosePort(const std::string& Path);
    // Each applied to the open port at once. A setting the device refuses is said in the
    // error box and the port keeps what it had. Refused while an image is being sent.
    bool ChooseLineRate(std::uint32_t Rate);
    bool ChooseDataBits(TDataBits Bits);
    bool ChooseParity(TParity Parity);
    bool ChooseStopBits(TStopBits Bits);
    bool ChooseFlowControl(TFlowControl Flow);
    // Port > Remember these settings: port, speed, framing, flow and the View choices.
    void RememberSettings();
    // The Port menu's parts, rebuilt each time it opens.
    QMenu* SpeedMenu = nullptr;
    QMenu* DataBitsMenu = nullptr;
    QMenu* ParityMenu = nullptr;
    QMenu* StopBitsMenu = nullptr;
    QMenu* FlowMenu = nullptr;
    // The status bar's port: name (and the device it maps to), line settings, state.
    QLabel* PortStatus = nullptr;
    void UpdatePortStatus();
    // The settings group Remember writes the port and line settings in.
    static constexpr const char* RememberedGroup = "line";
    // Lists the ports for the Port menu and the start-up offer; taken from PortListing when
    // the window is made (tests put in their own).
    std::function<std::vector<device::PortInfo>()> PortLister;
    static std::function<std::vector<device::PortInfo>()> PortListing;

    // The Line menu (LineMenu.cpp): the port's output lines, a break, resetting the board, and
    // the clipboard sent to the board as typed keys, paced for its line editor.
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
    void LinePortOpened();

    // The image transfer as the window shows it (Transferring.cpp). The image goes out on a
    // thread of its own; the window's event loop runs throughout. Start, File Open, the Port and
    // Line menus and typed keys are refused, and Quit, Escape or the close box ask whether to
    // stop.
    static constexpr const char* StopTransferQuestion = "Stop the transfer? The board will hold a partial image.";
    static constexpr const char* KeysNotSentText = "Keys are not sent during a transfer";
    // The status bar's label: the transfer's percentage, rate and time left, or why something
    // was refused during it; empty outside a transfer.
    QLabel* TransferStatus = nullptr;
    // From the image's first byte until the transfer has ended, however.
    bool Transferring() const { return FTransferring; }

    // The View menu (ViewMenu.cpp): how the console shows what comes and what is typed, and
    // finding, clearing and saving what it shows. All off or as designed until chosen.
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

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    void BuildDesign();
    // The menus (Menus.cpp builds the bar and the File menu, and calls the others' builders).
    void BuildMenus();
    void BuildPortMenu();  // PortMenu.cpp
    void BuildViewMenu();  // ViewMenu.cpp
    void BuildLineMenu();  // LineMenu.cpp
    void SetStatus(const char* Text);
    // Runs one of the window's handlers; an error that leaves it goes to the error box, and
    // the program goes on.
    template <typename F> void Guarded(F&& Handler);
    void ShowError(const std::string& Message);
    // The download dialogue the window is the face of.
    TDownloadDialogue& Dialogue() const;
    // What the dialogue shows: its outcomes in the status line and in boxes.
    void Outcome(const TDownloadEvent& Event) override;
    void ShowLine(const std::string& Line) override;
    void StepProgress() override;
    void EnableStart(bool Enabled) override;
    // An information box; the board's bytes are kept while it is open.
    void Inform(const std::string& Text);
    void Beep() override;
    void TransferFinished() override;
    // Receive
    void MemoKeyPressed(QKeyEvent* Event);
    // Text committed by an input method goes to the target as typed keys do.
    void MemoTextCommitted(const QString& Text);
    // Reconnecting
    void StartReconnecting();
    void Reconnect();
    void KeyNotSent();

    TConsoleDialogs& FDialogs;
    std::unique_ptr<TSessionLog> FSessionLog;
    QTimer* FReconnectTimer = nullptr;
    // From the device going away until it is back (not for a device missing at start-up).
    bool FDeviceLost = false;
    // Why the last open in FormCreate found the device no serial port; empty otherwise.
    std::string FOpenRefusal;
    std::function<void(const std::string&)> FOnImageChosen;

    // ---- Port menu (PortMenu.cpp) -----------------------------------------------------------
    void RefreshPortMenu();
    // Changes one line setting through Apply; on refusal puts back what Restore sets.
    bool ChangeLine(const std::function<void()>& Apply, const std::function<void()>& Restore);
    bool RefuseWhileSending();
    // A start with no port given whose Com1 is not there: the ports found, to pick from.
    void OfferPorts();
    // Fills Port and the empty fields of Line from what Remember kept in Settings (if any);
    // a value that does not read back is left out, with a note on standard error.
    static void TakeRememberedLine(QSettings* Settings, std::string& Port, TLineChoices& Line);
    std::shared_ptr<QSettings> FSettings;
    bool FPortGiven = false;
    std::vector<QAction*> FPortEntries;
    QAction* FOtherPort = nullptr;
    QAction* FRemember = nullptr;

    // The Line menu (LineMenu.cpp) and the designed labels' fit (LabelFit.cpp).
    void UpdateLineMenu();
    void SetOutputLine(QAction* Check, TResetLine Line, bool High);
    void SendBreak();
    void ResetBoard();
    void PasteTick();
    void StopPaste(const QString& Why);
    void LineStartPressed();
    void EndLineActions();
    void KeepLabelsUnclipped();
    QTimer* FPasteTimer = nullptr;
    std::string FPasteBytes;       // the paste, sent and to send
    std::size_t FPasteSent = 0;
    bool FBreaking = false;
    bool FResetting = false;

    // The image transfer as the window shows it (Transferring.cpp).
    void BuildTransferFace();
    void TransferUnderWay(bool Running) override;
    void TransferProgress(std::int64_t Sent, std::int64_t Total) override;
    // The transfer's thread has news: its progress, or its ending.
    void TransferTickNow();
    // What the board said while the dialogue was held, once nothing holds it; and after any
    // lines, the memo's emptying rule (the drop notices kept) and the line being received.
    void TakeBoardLines();
    void AfterBoardLines();
    // A modal dialog opened (the first) or closed (the last): the dialogue is held meanwhile.
    void ModalChanged(bool Open);
    int FModalListener = 0;
    // Many lines at once after the dialogue was held: only the last rows are shown.
    void BacklogStarts(std::size_t Bytes) override;
    void BacklogEnds() override;
    std::optional<std::deque<QString>> FBacklogRows;
    std::size_t FBacklogSkipped = 0;
    // flashmon's own notices shown since the last emptying check: they survive it.
    std::vector<QString> FNotices;
    // Asks whether to stop the transfer, without holding it; ThenQuit: Quit or the close box.
    void AskStopTransfer(bool ThenQuit);
    void StopAnswered(bool Stop);
    // The Outcome of a transfer the user stopped.
    void TransferStopped();
    // A beep, and Text in the status bar for a few seconds.
    void RefuseDuringTransfer(const char* Text);
    void ShowTransferStatus(std::chrono::steady_clock::time_point Now);
    bool FTransferring = false;
    bool FAsking = false;           // the stop question is open
    bool FAskQuits = false;         // ... and was asked by Quit or the close box
    bool FQuitAfterTransfer = false;
    bool FMemoWasReadOnly = false;
    Qt::ContextMenuPolicy FMemoMenuPolicy = Qt::DefaultContextMenu;
    QShortcut* FStopKey = nullptr;
    std::int64_t FSent = 0;
    std::int64_t FTotal = 0;
    std::chrono::steady_clock::time_point FTransferStart, FNextStatus, FNoticeUntil;

    // The View menu's state (ViewMenu.cpp).
    // The line being received, shown now (a View menu choice) or within a memo frame of the
    // bytes that changed it (a receive event).
    void ShowPartialLine();
    void PartialLineChanged();
    void StampPartialLine();  // the line's time is now, unless it has one
    void RenderPartialLine();
    QTimer* FPartialTimer = nullptr;
    bool FPartialStamped = false;  // FPartialStamp is the current line's
    static QString TimeOfDay(const QTime& Time);  // HH:MM:SS.mmm
    void FindClick();
    void SaveConsoleClick();
    bool FTimestamps = false;
    int FKeptLines = DefaultKeptLines;
    std::string FPartialLine;   // the dialogue's line as the memo shows it
    QTime FPartialStamp;        // when its first bytes came: the whole line's time
    std::string FFindText;
    std::string FSaveFolder;
};

template <typename F>
void TForm1::Guarded(F&& Handler) {
    try {
        Handler();
    } catch (const std::exception& e) {
        ShowError(e.what());
    }
}

// The one window of the program.
extern TForm1* Form1;

// The bytes that a key press delivers to the target: the character's bytes in the system's
// encoding; Enter 13, Backspace 8, Tab 9, Esc 27, Ctrl with a letter its control code; nothing
// for a key that types no character (Delete, arrows, Insert, Home, End, page and function keys).
std::string KeyBytes(int Key, Qt::KeyboardModifiers Modifiers, const QString& Text);

// What a paste of Text sends to the board: its characters in the system's encoding, as typed
// text is, with each line end (LF or CRLF) as the CR that Enter sends.
std::string PasteBytes(const QString& Text);

// The file-name part of Path: the text after its last "\", "/" or ":".
std::string FileNamePart(const std::string& Path);

// The status bar's text for a transfer Seconds old with Sent of Total bytes on the wire: the
// percentage and bytes, then the rate and the time left once the line's pace shows.
std::string TransferStatusText(std::int64_t Sent, std::int64_t Total, double Seconds);

}  // namespace flashmon
