// Connecting the window's port, and a device that goes away and comes back: the sequence is the
// dialogue layer's (TPortConnection); the window shows it in its status line, the line's
// tooltip and the status bar. While the device is missing its name is opened again every
// ReconnectIntervalMs. The download state (Downloading, OkayCount, EraseCount, HexFileName)
// is left as it was, so a download goes on when the board is back.
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <string>

#include "Connection.h"
#include "LineMenu.h"
#include "Monu.h"
#include "PortMenu.h"

namespace flashmon {

static_assert(TForm1::ReconnectIntervalMs == TPortConnection::RetryMs);

void TForm1::MakeConnection() {
    FConnection = std::make_unique<TPortConnection>(*Comm1, [this](const std::string& Text) { FDialogue->LogEvent(Text); });
    FConnection->SettingsAdvice = ", or choose other settings in the Port menu.";
    FConnection->After = [this](int Ms, std::function<void()> Then) { QTimer::singleShot(Ms, this, std::move(Then)); };
    FConnection->OnRetried = [this](const TPortConnection::TAttempt& Attempt) {
        PortMenu->UpdatePortStatus();
        if (!Attempt.Connected) {
            lblMessage->setToolTip(QString::fromLocal8Bit(Attempt.Reason.c_str()));
            return;
        }
        SetStatus(TPortConnection::ConnectedText);
        lblMessage->setToolTip(QString());
        LineMenu->PortOpened();
    };
}

bool TForm1::WaitingForDevice() const { return FConnection && FConnection->Retrying(); }

void TForm1::Comm1DeviceLost(TObject*) {
    // No dialog: the board's boot output that follows a replug must not wait behind one.
    SetStatus("Disconnected");
    const std::string name = Comm1->DeviceName();
    lblMessage->setToolTip(QString::fromLocal8Bit(
        (name + " has gone away (unplugged, or the board restarted its USB port); flashmon opens "
                "it again as soon as it is back.")
            .c_str()));
    FConnection->DeviceLost();
    PortMenu->UpdatePortStatus();
}

void TForm1::StartReconnecting() {
    FConnection->Retry();
    PortMenu->UpdatePortStatus();
}

void TForm1::ShowConnection(const TPortConnection::TAttempt& Attempt) {
    if (Attempt.Connected) {
        SetStatus(TPortConnection::ConnectedText);
        lblMessage->setToolTip(QString());
        return;
    }
    SetStatus(TPortConnection::NotConnectedText);
    FDialogs.MessageBeep();
    lblMessage->setToolTip(QString::fromLocal8Bit(Attempt.Reason.c_str()));
    std::fprintf(stderr, "flashmon: Error: could not connect: %s\n", Attempt.Reason.c_str());
    std::fflush(stderr);
}

bool TForm1::OpenPort(const std::string& Path) {
    // Whatever was waited for is no longer wanted.
    FConnection->Close();
    Comm1->SetDeviceName(Path);
    ShowConnection(FConnection->Connect());
    // A device not there yet is waited for, as at start-up.
    if (!Comm1->Enabled()) StartReconnecting();
    if (Comm1->Enabled()) LineMenu->PortOpened();
    PortMenu->UpdatePortStatus();
    return Comm1->Enabled();
}

void TForm1::KeyNotSent() {
    FDialogs.MessageBeep();
    // A device missing since start-up keeps its "Error: could not connect", which says as much.
    if (FConnection->DeviceWasLost()) SetStatus("Disconnected: key not sent");
}

}  // namespace flashmon
