// Unit Monu: the download console's one window, TForm1.
//
// The window is the target board's console and the face of the download dialogue
// (dialogue/Dialogue.h), which answers the boot loader's prompts and sends the image:
// received bytes become lines in RxMemo and typed keys go to the board (Receive.cpp).
// Window.cpp builds the window from its design, holds the buttons' handlers and shows what
// the dialogue asks. Each menu and the transfer's face is an object of its own, owned here.
#pragma once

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
#include "Connection.h"
#include "Dialogs.h"
#include "Dialogue.h"
#include "Memo.h"
#include "StartOptions.h"
#include "TextFile.h"

class QCloseEvent;
class QFrame;
class QKeyEvent;
class QLabel;
class QMenu;
class QMenuBar;
class QProgressBar;
class QStatusBar;
class QPushButton;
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

class TTransferFace;
class TPortMenu;
class TLineMenu;
class TViewMenu;

class TForm1 : public QWidget, private TDownloadView, private TDownloadDialogue::TBacklogView {
    // The download dialogue the window is the face of: it holds the download's state.
    std::unique_ptr<TDownloadDialogue> FDialogue;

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
    QStatusBar* StatusBar;

    // The window's jobs, each with its own state.
    std::unique_ptr<TPortMenu> PortMenu;         // PortMenu.h
    std::unique_ptr<TViewMenu> ViewMenu;         // ViewMenu.h
    std::unique_ptr<TLineMenu> LineMenu;         // LineMenu.h
    std::unique_ptr<TTransferFace> Transfer;     // Transferring.h

    // The download dialogue: the download's state (Downloading, OkayCount, EraseCount,
    // HexFileName), the line being assembled, the prompts' reactions and the transfer.
    TDownloadDialogue& Dialogue() const { return *FDialogue; }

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

    // Boot prompts: the dialogue's reactions to one line.
    void ProcessLine(const char* Line);

    // Image transfer
    void SendHexFile();
    std::int32_t FileSizeOf(TTextFile& File);
    std::int32_t HexPairToByte(char High, char Low);
    std::int32_t HexDigitValue(char Digit);

    // The status line (lblMessage's caption).
    QString Status() const;

    // Takes Path as the image, as File Open does: HexFileName and the caption.
    void ChooseImage(const std::string& Path);

    // The stored settings of Comm1 in the window's design.
    static const char* const Comm1Design;

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    // The jobs reach the window's own means: its dialogs, error box, status line and guard.
    friend class TTransferFace;
    friend class TPortMenu;
    friend class TLineMenu;
    friend class TViewMenu;

    // Settings: where Port > Remember writes, and whose choices the window starts with.
    void BuildDesign(std::shared_ptr<TSettings> Settings);
    // The menu bar: the File menu here (Menus.cpp), the others by their jobs.
    void BuildMenus();
    void SetStatus(const char* Text);
    // Runs one of the window's handlers; an error that leaves it goes to the error box, and
    // the program goes on.
    template <typename F> void Guarded(F&& Handler);
    void ShowError(const std::string& Message);
    // What the dialogue shows: its outcomes in the status line and in boxes.
    void Outcome(const TDownloadEvent& Event) override;
    void ShowLine(const std::string& Line) override;
    void StepProgress() override;
    void EnableStart(bool Enabled) override;
    void TransferUnderWay(bool Running) override;
    void TransferProgress(std::int64_t Sent, std::int64_t Total) override;
    // An information box; the board's bytes are kept while it is open.
    void Inform(const std::string& Text);
    void Beep() override;
    void TransferFinished() override;
    // Receive
    void MemoKeyPressed(QKeyEvent* Event);
    // Text committed by an input method goes to the target as typed keys do.
    void MemoTextCommitted(const QString& Text);
    // What the board said while the dialogue was held, once nothing holds it; and after any
    // lines, the memo's emptying rule (the drop notices kept) and the line being received.
    void TakeBoardLines();
    void AfterBoardLines();
    // A modal dialog opened (the first) or closed (the last): the dialogue is held meanwhile.
    void ModalChanged(bool Open);
    // Many lines at once after the dialogue was held: only the last rows are shown.
    void BacklogStarts(std::size_t Bytes) override;
    void BacklogEnds() override;
    // Connecting: closes the port and opens Path instead, saying why it failed as at start-up,
    // and waiting for a device that is not there (Reconnect.cpp).
    bool OpenPort(const std::string& Path);
    void MakeConnection();
    // The status line for an open: connected, or why not (in its tooltip and on standard error).
    void ShowConnection(const TPortConnection::TAttempt& Attempt);
    void StartReconnecting();
    void KeyNotSent();
    // The designed labels' fit (LabelFit.cpp).
    void KeepLabelsUnclipped();

    TConsoleDialogs& FDialogs;
    std::unique_ptr<TSessionLog> FSessionLog;
    // Opening Comm1, and opening it again while its device is missing.
    std::unique_ptr<TPortConnection> FConnection;
    std::function<void(const std::string&)> FOnImageChosen;
    int FModalListener = 0;
    std::optional<std::deque<QString>> FBacklogRows;
    std::size_t FBacklogSkipped = 0;
    // flashmon's own notices shown since the last emptying check: they survive it.
    std::vector<QString> FNotices;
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
