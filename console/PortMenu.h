// The Port menu: the ports found, another one typed in, the line's speed, framing and flow
// control, and Remember; the status bar's port label; the offer of the ports found when Com1 is
// not there at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Comm.h"
#include "LineFormat.h"
#include "Settings.h"
#include "device/PortList.h"

class QAction;
class QLabel;
class QMenu;

namespace flashmon {

class TForm1;

class TPortMenu {
public:
    // Adds the menu to the window's menu bar and the port's label to its status bar. Settings:
    // where Remember writes, if not the user's own file.
    TPortMenu(TForm1& Form, std::shared_ptr<TSettings> Settings);

    QMenu* Menu = nullptr;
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
    // The menu's parts, rebuilt each time it opens.
    QMenu* SpeedMenu = nullptr;
    QMenu* DataBitsMenu = nullptr;
    QMenu* ParityMenu = nullptr;
    QMenu* StopBitsMenu = nullptr;
    QMenu* FlowMenu = nullptr;
    // The status bar's port: name (and the device it maps to), line settings, state.
    QLabel* PortStatus = nullptr;
    void UpdatePortStatus();
    // Lists the ports for the menu and the start-up offer; taken from PortListing when the
    // window is made (tests put in their own).
    std::function<std::vector<device::PortInfo>()> PortLister;
    static std::function<std::vector<device::PortInfo>()> PortListing;

    // At start-up: fills Port and the empty fields of Line from what Remember kept (if any); a
    // value that does not read back is left out, with a note on standard error.
    void TakeRemembered(std::string& Port, TLineChoices& Line);
    // A start with no port given whose Com1 is not there: the ports found, to pick from.
    void OfferPorts();
    // The settings Remember writes to, when the window was given some.
    TSettings* Settings() const { return FSettings.get(); }

private:
    void Refresh();
    // Changes one line setting through Apply; on refusal puts back what Restore sets.
    bool ChangeLine(const std::function<void()>& Apply, const std::function<void()>& Restore);
    bool RefuseWhileSending();

    TForm1& FForm;
    std::shared_ptr<TSettings> FSettings;
    bool FPortGiven = false;
    std::vector<QAction*> FPortEntries;
    QAction* FOtherPort = nullptr;
    QAction* FRemember = nullptr;
};

}  // namespace flashmon
