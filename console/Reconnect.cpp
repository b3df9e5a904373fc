// A device that goes away and comes back: the port is closed when the component reports the
// device gone, and opened again by name, every ReconnectIntervalMs, until the device is back.
// The download state (Downloading, OkayCount, EraseCount, HexFileName) is left as it was, so a
// download goes on when the board is back.
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <string>

#include "LineMenu.h"
#include "LineFormat.h"
#include "Monu.h"
#include "PortMenu.h"
#include "PortOpen.h"

namespace flashmon {

bool TForm1::WaitingForDevice() const {
    return FReconnectTimer != nullptr && FReconnectTimer->isActive();
}

void TForm1::Comm1DeviceLost(TObject*) {
    // No dialog: the board's boot output that follows a replug must not wait behind one.
    FDeviceLost = true;
    SetStatus("Disconnected");
    const std::string name = Comm1->DeviceName();
    lblMessage->setToolTip(QString::fromLocal8Bit(
        (name + " has gone away (unplugged, or the board restarted its USB port); flashmon opens "
                "it again as soon as it is back.")
            .c_str()));
    FDialogue->LogEvent("disconnected: " + name + " has gone away");
    // From inside the component's own hand-over: it lets go of the device before returning, so
    // a device that is back at once under the same name can be opened at once.
    Comm1->Close();
    StartReconnecting();
}

void TForm1::StartReconnecting() {
    if (!FReconnectTimer) {
        FReconnectTimer = new QTimer(this);
        FReconnectTimer->setInterval(ReconnectIntervalMs);
        QObject::connect(FReconnectTimer, &QTimer::timeout, this, [this] { Reconnect(); });
    }
    FReconnectTimer->start();
    PortMenu->UpdatePortStatus();
}

void TForm1::Reconnect() {
    if (Comm1->Enabled()) {
        FReconnectTimer->stop();
        return;
    }
    try {
        TOpenRefusal kind = TOpenRefusal::None;
        if (const std::string refusal = OpenSerialPort(*Comm1, &kind); !refusal.empty()) {
            lblMessage->setToolTip(QString::fromLocal8Bit(refusal.c_str()));
            // Only another choice of flow control opens it: no use connecting every half second.
            if (kind == TOpenRefusal::FlowControl) {
                FReconnectTimer->stop();
                PortMenu->UpdatePortStatus();
            }
            return;
        }
    } catch (const std::exception& e) {
        // The device is there but refused its settings: no use half open. Say why where the
        // other reasons go, and try again at the next tick (no dialog every half second).
        if (Comm1->Enabled()) Comm1->Close();
        lblMessage->setToolTip(QString::fromLocal8Bit(e.what()));
        return;
    }
    if (!Comm1->Enabled()) return;  // not back yet
    FReconnectTimer->stop();
    PortMenu->UpdatePortStatus();
    SetStatus("Connected, Press reset key");
    lblMessage->setToolTip(QString());
    FDialogue->LogEvent((FDeviceLost ? "reconnected to " : "connected to ") + Comm1->DeviceName());
    FDeviceLost = false;
    LineMenu->PortOpened();
}

bool TForm1::OpenPort(const std::string& Path) {
    // Whatever was waited for is no longer wanted.
    if (FReconnectTimer) FReconnectTimer->stop();
    if (Comm1->Enabled()) {
        FDialogue->LogEvent("closed " + Comm1->DeviceName());
        Comm1->Close();
    }
    Comm1->SetDeviceName(Path);
    FDeviceLost = false;
    FOpenRefusal.clear();
    try {
        FOpenRefusal = OpenSerialPort(*Comm1);
    } catch (const std::exception& e) {
        // Opened, but its settings were refused: of no use half open.
        if (Comm1->Enabled()) Comm1->Close();
        FOpenRefusal = Path + " opened, but could not be set up (" + e.what() + "). Check that it is a serial port that takes " +
                       LineSettingsText(*Comm1) + ", or choose other settings in the Port menu.";
    }
    if (Comm1->Enabled()) {
        SetStatus("Connected, Press reset key");
    } else {
        SetStatus("Error: could not connect");
        FDialogs.MessageBeep();
    }
    ReportConnection();
    // A device not there yet is waited for, as at start-up.
    if (!Comm1->Enabled()) StartReconnecting();
    if (Comm1->Enabled()) LineMenu->PortOpened();
    PortMenu->UpdatePortStatus();
    return Comm1->Enabled();
}

void TForm1::KeyNotSent() {
    FDialogs.MessageBeep();
    // A device missing since start-up keeps its "Error: could not connect", which says as much.
    if (FDeviceLost) SetStatus("Disconnected: key not sent");
}

}  // namespace flashmon
