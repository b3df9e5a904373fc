// The window and start-up: the design, FormCreate, the buttons and the closing.
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

#include "LineMenu.h"
#include "Monu.h"
#include "PortMenu.h"
#include "Connection.h"
#include "Transferring.h"
#include "ViewMenu.h"

namespace flashmon {

TForm1* Form1 = nullptr;

const char* const TForm1::Comm1Design = PortDesign;

namespace {

constexpr const char* kDefaultHexFileName = "os.hex.tmp";
constexpr const char* kCaptionPrefix = "Monitoring: ";
// A long backlog shows this many of its last lines (the memo empties above 500 rows).
constexpr std::size_t kBacklogRows = 400;
constexpr std::int32_t kMemoLineLimit = 500;

// The window's face: the Korean fixed-pitch face where present, else a coding face that
// Debian or Windows ships, else any fixed-pitch face the system has.
QString FormFontFamily() {
    const QStringList families = QFontDatabase::families();
    for (const QString& wanted : {QStringLiteral("GulimChe"), QStringLiteral("\uAD74\uB9BC\uCCB4"),
                                  QStringLiteral("NanumGothicCoding"), QStringLiteral("Consolas"),
                                  QStringLiteral("Courier New")}) {
        if (families.contains(wanted, Qt::CaseInsensitive)) return wanted;
    }
    for (const QString& family : families) {
        if (QFontDatabase::isFixedPitch(family)) return family;
    }
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

QString Label2FontFamily() {
    const QStringList families = QFontDatabase::families();
    for (const QString& wanted : {QStringLiteral("Arial"), QStringLiteral("Liberation Sans")}) {
        if (families.contains(wanted, Qt::CaseInsensitive)) return wanted;
    }
    return QStringLiteral("Arial");
}

QFont PixelFont(const QString& Family, int PixelHeight, bool Bold = false, bool Italic = false) {
    QFont font(Family);
    font.setPixelSize(PixelHeight);
    font.setBold(Bold);
    font.setItalic(Italic);
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

QPushButton* MakeButton(QWidget* Parent, const char* Caption, int Left, int Top) {
    auto* button = new QPushButton(QString::fromLatin1(Caption), Parent);
    button->setGeometry(Left, Top, 105, 49);
    button->setAutoDefault(false);
    return button;
}

QLabel* MakeLabel(QWidget* Parent, const char* Caption, int Left, int Top, int Width, int Height) {
    auto* label = new QLabel(QString::fromLatin1(Caption), Parent);
    label->setGeometry(Left, Top, Width, Height);
    label->setTextFormat(Qt::PlainText);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

}  // namespace

TForm1::TForm1(TConsoleDialogs& Dialogs, device::DeviceServices& Devices, QWidget* Parent)
    : TForm1(Dialogs, TStartOptions{}, Devices, Parent) {}

TForm1::TForm1(TConsoleDialogs& Dialogs, TStartOptions Options, device::DeviceServices& Devices,
               QWidget* Parent)
    : QWidget(Parent,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                  Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                  Qt::WindowCloseButtonHint),
      FDialogue(std::make_unique<TDownloadDialogue>(static_cast<TDownloadView&>(*this))),
      Comm1(nullptr),
      FDialogs(Dialogs) {
    BuildDesign(std::move(Options.Settings));
    Comm1 = new TComm(nullptr, Devices);
    FDialogue->Port = Comm1;
    FDialogue->BacklogView = this;
    // From the transfer's thread: one queued call at a time, run by this window's event loop
    // (modal dialogs' loops included), never by the port's hand-overs.
    auto tickPosted = std::make_shared<std::atomic<bool>>(false);
    FDialogue->OnTransferWake = [this, tickPosted] {
        if (tickPosted->exchange(true)) return;
        QMetaObject::invokeMethod(this, [this, tickPosted] {
            *tickPosted = false;
            Transfer->TickNow();
        }, Qt::QueuedConnection);
    };
    FModalListener = TModalScope::AddListener([this](bool Open) { ModalChanged(Open); });
    Comm1->SetName("Comm1");
    LoadComponentSettings(*Comm1, Comm1Design,
                          [this](TComm& Comm, std::string_view EventName, std::string_view Method) {
                              if (EventName == "OnRxChar" && Method == "Comm1RxChar") {
                                  Comm.OnRxChar = [this](TObject* Sender, DWORD Count) {
                                      Comm1RxChar(Sender, Count);
                                  };
                                  return true;
                              }
                              return false;
                          });
    // The window's own handler: the design is shared with the headless run.
    Comm1->OnDeviceLost = [this](TObject* Sender) { Comm1DeviceLost(Sender); };
    MakeConnection();
    // What Port > Remember kept, under what the command line gives (PortMenu.cpp).
    PortMenu->TakeRemembered(Options.Port, Options.Line);
    if (!Options.Port.empty()) Comm1->SetDeviceName(Options.Port);
    ApplyLineChoices(*Comm1, Options.Line);
    if (!Options.InitialDir.empty()) OpenDialog1.InitialDir = Options.InitialDir;
    FSessionLog = std::move(Options.Log);
    FDialogue->Log = FSessionLog.get();
    FOnImageChosen = std::move(Options.OnImageChosen);
    Guarded([this] { FormCreate(nullptr); });
    LineMenu->Update();
    // A device missing at start-up is waited for as one that went away is.
    if (!Comm1->Enabled()) StartReconnecting();
    if (TSettings* settings = PortMenu->Settings()) ViewMenu->LoadChoices(settings->File());
    PortMenu->UpdatePortStatus();
    // Once the window is up: a Com1 that is not there is no use, the ports found are.
    if (!Comm1->Enabled()) QTimer::singleShot(0, this, [this] { Guarded([this] { PortMenu->OfferPorts(); }); });
    if (!Options.Image.empty()) {
        // A full path, as the dialog gives: the transfer does not depend on the current folder.
        ChooseImage(QFileInfo(QString::fromLocal8Bit(Options.Image.c_str())).absoluteFilePath().toLocal8Bit().toStdString());
    }
}

TForm1::~TForm1() {
    TModalScope::RemoveListener(FModalListener);
    FConnection->StopRetrying();
    // Nothing may use the port once it is gone: a transfer still under way stops here.
    FDialogue->Shutdown();
    // The component closes its port if it is still open.
    delete Comm1;
    Comm1 = nullptr;
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::BuildDesign(std::shared_ptr<TSettings> Settings) {
    setWindowTitle(QString::fromLatin1(kCaptionPrefix) + QString::fromLatin1(kDefaultHexFileName));
    setFont(PixelFont(FormFontFamily(), 13));
    QPalette face = palette();
    face.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));  // button face
    face.setColor(QPalette::WindowText, Qt::black);
    setPalette(face);
    setAutoFillBackground(true);

    // The designed form is the client area, at its designed size; the menu bar sits above it and
    // the status bar below, and the window takes exactly the three.
    Client = new QWidget(this);
    Client->setFixedSize(650, 497);
    MenuBar = new QMenuBar(this);
    StatusBar = new QStatusBar(this);
    StatusBar->setSizeGripEnabled(false);
    // The window keeps the client area's width whatever the status bar says: its labels give way.
    StatusBar->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    frame->setMenuBar(MenuBar);
    frame->addWidget(Client);
    frame->addWidget(StatusBar);
    frame->setSizeConstraint(QLayout::SetFixedSize);

    Connect = MakeButton(Client, "Start", 144, 16);
    Quit = MakeButton(Client, "Quit", 272, 16);
    Label1 = MakeLabel(Client, "Output Message", 16, 80, 98, 13);
    lblMessage = MakeLabel(Client, "Select port and Press 'Connect' button", 16, 104, 266, 13);
    QPalette blue = lblMessage->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    lblMessage->setPalette(blue);

    pBar1 = new QProgressBar(Client);
    pBar1->setGeometry(1, 125, 647, 16);
    pBar1->setRange(0, 100);
    pBar1->setValue(0);
    pBar1->setTextVisible(false);
    pBar1->setFocusPolicy(Qt::NoFocus);

    Panel1 = new QFrame(Client);
    Panel1->setGeometry(0, 144, 649, 351);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(1);
    auto* fill = new QVBoxLayout(Panel1);
    fill->setContentsMargins(1, 1, 1, 1);
    fill->setSpacing(0);
    RxMemo = new TMemo(Panel1);
    fill->addWidget(RxMemo);
    RxMemo->setGeometry(1, 1, 647, 349);
    RxMemo->OnKeyPress = [this](QKeyEvent* Event) { Guarded([&] { MemoKeyPressed(Event); }); };
    RxMemo->OnInputText = [this](const QString& Text) { Guarded([&] { MemoTextCommitted(Text); }); };

    Fopen = MakeButton(Client, "File Open", 16, 16);

    Label2 = MakeLabel(Client, "Varnholt's 57600", 352, 88, 291, 32);
    Label2->setFont(PixelFont(Label2FontFamily(), 27, true, true));

    // The console takes the keyboard first, then the three buttons.
    setTabOrder(RxMemo, Fopen);
    setTabOrder(Fopen, Connect);
    setTabOrder(Connect, Quit);
    RxMemo->setFocus();

    QObject::connect(Fopen, &QPushButton::clicked, this, [this] { Guarded([this] { FopenClick(nullptr); }); });
    QObject::connect(Connect, &QPushButton::clicked, this, [this] { Guarded([this] { ConnectClick(nullptr); }); });
    QObject::connect(Quit, &QPushButton::clicked, this, [this] { Guarded([this] { QuitClick(nullptr); }); });

    // The menus in the bar's order: File, Port, View, Line.
    BuildMenus();
    PortMenu = std::make_unique<TPortMenu>(*this, std::move(Settings));
    ViewMenu = std::make_unique<TViewMenu>(*this);
    LineMenu = std::make_unique<TLineMenu>(*this);
    KeepLabelsUnclipped();
    Transfer = std::make_unique<TTransferFace>(*this);

    // Centred on the screen.
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void TForm1::ShowError(const std::string& Message) {
    FDialogs.ErrorBox(QCoreApplication::applicationName().toLocal8Bit().toStdString(),
                      ErrorBoxText(Message));
}

void TForm1::SetStatus(const char* Text) {
    lblMessage->setText(QString::fromLocal8Bit(Text));
    // The label sizes itself to its caption, keeping at least its designed size.
    const QSize hint = lblMessage->sizeHint();
    lblMessage->resize(std::max(266, hint.width()), std::max(13, hint.height()));
}

QString TForm1::Status() const { return lblMessage->text(); }

void TForm1::FormCreate(TObject*) {
    FDialogue->Stop();
    // No error box for a device that is no serial port: the status line's tooltip says so. A
    // setting the device refuses goes to the error box.
    ShowConnection(FConnection->Connect(true));
    FDialogue->HexFileName = kDefaultHexFileName;
}

void TForm1::ConnectClick(TObject*) {
    if (Transfer->Transferring()) return;  // Start is disabled: the download is under way
    FDialogue->Start();
    LineMenu->StartPressed();
}

void TForm1::QuitClick(TObject*) {
    if (Transfer->Transferring()) {
        Transfer->AskStop(true);
        return;
    }
    if (Comm1->Enabled()) Comm1->Close();
    close();
}

void TForm1::FormClose(TObject*, TCloseAction&) {
    FConnection->StopRetrying();  // a closed window opens no port again
    LineMenu->End();
    if (Comm1->Enabled()) Comm1->Close();
    PortMenu->UpdatePortStatus();
}

void TForm1::closeEvent(QCloseEvent* Event) {
    if (Transfer->Transferring()) {
        Event->ignore();
        Transfer->AskStop(true);
        return;
    }
    TCloseAction action = TCloseAction::caFree;
    Guarded([&] { FormClose(nullptr, action); });
    Event->accept();
}

std::string FileNamePart(const std::string& Path) {
    // "/" too: the toolkit's dialog gives "/" on every platform.
    const auto cut = Path.find_last_of("\\/:");
    return cut == std::string::npos ? Path : Path.substr(cut + 1);
}

void TForm1::FopenClick(TObject*) {
    if (Transfer->Transferring()) {
        Transfer->Refuse("The image cannot be changed during a transfer");
        return;
    }
    const std::optional<std::string> chosen =
        FDialogs.OpenFile(OpenDialog1.Filter, OpenDialog1.InitialDir);
    if (!chosen) return;
    ChooseImage(*chosen);
}

void TForm1::ChooseImage(const std::string& Path) {
    FDialogue->HexFileName = Path;
    setWindowTitle(QString::fromLatin1(kCaptionPrefix) + QString::fromLocal8Bit(FileNamePart(Path).c_str()));
    if (FOnImageChosen) FOnImageChosen(Path);
}

void TForm1::ProcessLine(const char* Line) { FDialogue->ProcessLine(Line); }

void TForm1::SendHexFile() { FDialogue->SendHexFile(); }

std::int32_t TForm1::FileSizeOf(TTextFile& File) { return FDialogue->FileSizeOf(File); }

std::int32_t TForm1::HexPairToByte(char High, char Low) { return TDownloadDialogue::HexPairToByte(High, Low); }

std::int32_t TForm1::HexDigitValue(char Digit) { return TDownloadDialogue::HexDigitValue(Digit); }

void TForm1::ShowLine(const std::string& Line) {
    QString text = ViewMenu->LineText(QString::fromLocal8Bit(Line.c_str()));
    const bool notice = Line.rfind(TSessionLog::EventMark, 0) == 0;
    if (FBacklogRows) {
        // Only the last rows of a long backlog reach the memo (BacklogEnds); the notices always do.
        if (notice) FNotices.push_back(text);
        FBacklogRows->push_back(std::move(text));
        const std::size_t keep = RxMemo->LineLimit() > 0 ? static_cast<std::size_t>(RxMemo->LineLimit()) : kBacklogRows;
        while (FBacklogRows->size() > keep) {
            FBacklogRows->pop_front();
            ++FBacklogSkipped;
        }
        return;
    }
    if (notice) FNotices.push_back(text);
    // On the screen before the prompt reactions run, during a download; otherwise at the
    // screen's pace: at once, or with the other lines of the same frame.
    RxMemo->ShowLine(text, Dialogue().Downloading);
}

void TForm1::BacklogStarts(std::size_t) {
    FBacklogRows.emplace();
    FBacklogSkipped = 0;
}

void TForm1::BacklogEnds() {
    if (!FBacklogRows) return;
    std::deque<QString> rows = std::move(*FBacklogRows);
    FBacklogRows.reset();
    if (FBacklogSkipped > 0) {
        // Far more than the memo keeps: it would be emptied anyway, after a long freeze.
        RxMemo->ClearLines();
        std::string said = std::to_string(FBacklogSkipped) + " earlier lines that came meanwhile are not shown here";
        said += FSessionLog ? "; the log " + FSessionLog->Path() + " has every one of them."
                            : "; start flashmon with --log FILE to keep every line.";
        const QString notice = QString::fromLocal8Bit((std::string(TSessionLog::EventMark) + said).c_str());
        RxMemo->ShowLine(notice, false);
        FDialogue->LogEvent(said);
        // The drop notices among the skipped lines are shown all the same.
        for (const QString& kept : FNotices)
            if (std::find(rows.begin(), rows.end(), kept) == rows.end()) RxMemo->ShowLine(kept, false);
    }
    for (const QString& row : rows) RxMemo->ShowLine(row, false);
    FBacklogSkipped = 0;
}

void TForm1::ModalChanged(bool Open) {
    FDialogue->Hold(Open);
    if (Open) return;
    // After the code that closed the dialog has run: then an ending that waited, and the lines.
    QTimer::singleShot(0, this, [this] {
        Transfer->TickNow();
        TakeBoardLines();
    });
}

void TForm1::TakeBoardLines() {
    Guarded([this] { FDialogue->TakeBacklog(); });
    AfterBoardLines();
}

void TForm1::AfterBoardLines() {
    // Once per pass, after all of its lines. Lines kept by number are trimmed by the memo; the
    // notices of flashmon's own that the emptying took are shown again, so no loss goes unsaid.
    if (RxMemo->LineLimit() == 0 && RxMemo->LineCount() > kMemoLineLimit) {
        RxMemo->ClearLines();
        for (const QString& notice : FNotices) RxMemo->ShowLine(notice, false);
    }
    FNotices.clear();
    // The line still coming (View menu), drawn soon after, not on every event.
    ViewMenu->PartialLineChanged();
}

void TForm1::StepProgress() {
    // Starts over from the minimum when a step would pass the maximum. Painted when the transfer
    // next lets events run (TransferProgress).
    const int next = pBar1->value() + 1;
    pBar1->setValue(next > pBar1->maximum() ? pBar1->minimum() : next);
}

void TForm1::EnableStart(bool Enabled) { Connect->setEnabled(Enabled); }

void TForm1::Outcome(const TDownloadEvent& Event) {
    switch (Event.Kind) {
        case TDownloadEvent::StageChanged: SetStatus(Event.Text.c_str()); break;
        case TDownloadEvent::TransferError:
            if (Event.Stopped) {
                Transfer->Stopped();
                break;
            }
            Inform(Event.Text);
            break;
        case TDownloadEvent::TransferCompleted:
        case TDownloadEvent::ImageRefused:
        case TDownloadEvent::EraseRefused: Inform(Event.Text); break;
        // The board's reports are its lines, shown already; a lost device is Comm1's own report
        // (Comm1DeviceLost).
        case TDownloadEvent::BoardReportedComplete:
        case TDownloadEvent::BoardReportedAddressError:
        case TDownloadEvent::DeviceLost: break;
    }
}

void TForm1::Inform(const std::string& Text) {
    // The lines that led to the box are drawn before it opens.
    if (RxMemo->ViewBehind()) RxMemo->RepaintChanged();
    // The board goes on talking while the box is open ("Transfer Compelete" comes as it boots):
    // the dialogue is held as for any modal dialog, its pump keeps reading, and the lines are
    // shown once the box is answered.
    FDialogs.Information(Text);
}

void TForm1::Beep() { FDialogs.MessageBeep(); }

void TForm1::TransferFinished() { RxMemo->setFocus(); }

void TForm1::TransferUnderWay(bool Running) { Transfer->UnderWay(Running); }

void TForm1::TransferProgress(std::int64_t Sent, std::int64_t Total) { Transfer->Progress(Sent, Total); }

}  // namespace flashmon
