/*
 * Turns menu picks into changes of the window's port and line, and shows the result in the status
 * bar. The constructor builds the fixed entries once; Refresh runs as the menu is about to show,
 * lists the ports anew and ticks what Comm1 reports. A port pick goes through ChoosePort to the
 * form's OpenPort, a line setting to ChangeLine, which applies it and undoes it on an exception;
 * both stop first while an image is being sent. At start-up TakeRemembered has to run before
 * OfferPorts, because it records whether a port was given.
 */
#include "PortMenu.h"

#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>

#include "LineFormat.h"
#include "LineMenu.h"
#include "Monu.h"
#include "PortOpen.h"
#include "Transferring.h"
#include "ViewMenu.h"
#include "device/PortName.h"

namespace flashmon {

namespace {

// Only the rates with an entry of their own. Another rate is set through "Other...", which Refresh
// ticks when the line's rate is not found here.
constexpr std::uint32_t kUsualRates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                         57600, 115200, 230400, 460800, 921600};

QString MenuText(const std::string& Text) {
    // A port name's "&" is shown, not taken as a mnemonic.
    return QString::fromLocal8Bit(Text.c_str()).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// A submenu of exclusive, checkable choices, each holding its value as data (see CheckData).
template <typename T>
QActionGroup* ChoiceGroup(QMenu* Menu, std::initializer_list<std::pair<const char*, T>> Choices,
                          const std::function<void(T)>& Choose) {
    // A QActionGroup is exclusive by default, so ticking one choice unticks the one before. Menu
    // is its parent and deletes it.
    auto* group = new QActionGroup(Menu);
    for (const auto& [text, value] : Choices) {
        QAction* action = Menu->addAction(QString::fromLatin1(text));
        action->setCheckable(true);
        action->setData(static_cast<int>(value));
        group->addAction(action);
        // Choose and value are captured by copy, since the list and the function passed in are
        // gone by the time an entry is picked. The triggered signal comes from a pick and not from
        // setChecked, so CheckData can move the tick without changing the line.
        QObject::connect(action, &QAction::triggered, Menu, [Choose, value] { Choose(value); });
    }
    return group;
}

// A Value that matches no entry leaves the whole menu unticked.
void CheckData(QMenu* Menu, int Value) {
    for (QAction* action : Menu->actions()) {
        if (action->isCheckable() && action->data().isValid()) action->setChecked(action->data().toInt() == Value);
    }
}

// The device a port name opens, when it is not the name itself: the device map's link target,
// the serial port an unmapped COM name falls back to, the URL a map file holds.
std::string MappedDevice(const std::string& Name) {
    // An empty result means there is nothing to add to the name, and UpdatePortStatus then leaves
    // out the brackets.
    const device::PortTarget target = device::ResolvePortName(Name);
    std::string device = target.target;
    if (target.kind == device::PortTarget::Kind::Path && target.source == device::PortTarget::Source::DeviceMap) {
        std::error_code error;
        // Follows one link only and does not throw: if the target is no link or cannot be read,
        // the target's own path is the answer.
        const std::filesystem::path link = std::filesystem::read_symlink(target.target, error);
        if (!error) device = link.string();
    }
    return device == Name ? std::string() : device;
}

std::string RateText(std::uint32_t Rate) { return std::to_string(Rate); }

// A port or a speed as typed: spaces around it are a slip, not part of it.
std::optional<std::string> Trimmed(std::optional<std::string> Text) {
    // No value stays no value, so callers can still tell it from a text of nothing but blanks,
    // which becomes "". With two spaces before "/dev/ttyUSB0" and one after, first is 2 and last
    // is 13, so 12 characters are kept.
    if (Text) {
        const std::size_t first = Text->find_first_not_of(" \t");
        const std::size_t last = Text->find_last_not_of(" \t");
        *Text = first == std::string::npos ? std::string() : Text->substr(first, last - first + 1);
    }
    return Text;
}

}  // namespace

// The constructor copies this into PortLister, so a replacement counts only for menus made after
// it is set.
std::function<std::vector<device::PortInfo>()> TPortMenu::PortListing = [] { return device::ListPorts(); };

// The handlers hold this and have the form as their context: they are disconnected when the form
// goes, and this object has to live as long as they can fire. The form's MenuBar and StatusBar
// must exist before this runs; Comm1 and Transfer are first used when a handler runs.
TPortMenu::TPortMenu(TForm1& Form, std::shared_ptr<TSettings> Settings) : FForm(Form), FSettings(std::move(Settings)) {
    Menu = Form.MenuBar->addMenu(QStringLiteral("&Port"));
    PortLister = PortListing;
    PortStatus = new QLabel(Form.StatusBar);
    // Port names are shown as they are, never read as rich text.
    PortStatus->setTextFormat(Qt::PlainText);
    Form.StatusBar->addPermanentWidget(PortStatus, 1);

    // Kept as a member because Refresh inserts the ports found in front of it.
    FOtherPort = Menu->addAction(QStringLiteral("&Other port..."));
    QObject::connect(FOtherPort, &QAction::triggered, &FForm, [this] {
        FForm.Guarded([this] {
            if (RefuseWhileSending()) return;  // from a menu open as the transfer began
            std::vector<std::string> items;
            const std::optional<std::string> path = Trimmed(FForm.FDialogs.AskText(
                "Other port",
                "A device path (/dev/ttyUSB0), a COM name, or a network port (rfc2217://HOST:PORT, socket://HOST:PORT):",
                items, FForm.Comm1->DeviceName()));
            if (path && !path->empty()) ChoosePort(*path);
        });
    });
    Menu->addSeparator();

    SpeedMenu = Menu->addMenu(QStringLiteral("&Speed"));
    auto* speeds = new QActionGroup(SpeedMenu);
    for (const std::uint32_t rate : kUsualRates) {
        QAction* action = SpeedMenu->addAction(QString::number(rate));
        action->setCheckable(true);
        // The rate as data is also what sets these entries apart from "Other...", which has none.
        action->setData(static_cast<qulonglong>(rate));
        speeds->addAction(action);
        QObject::connect(action, &QAction::triggered, &FForm, [this, rate] { FForm.Guarded([&] { ChooseLineRate(rate); }); });
    }
    // Has to stay the last entry of this menu: Refresh decides its tick after it has compared the
    // usual rates.
    QAction* otherRate = SpeedMenu->addAction(QStringLiteral("&Other..."));
    otherRate->setCheckable(true);
    speeds->addAction(otherRate);
    QObject::connect(otherRate, &QAction::triggered, &FForm, [this] {
        FForm.Guarded([this] {
            if (RefuseWhileSending()) return;  // from a menu open as the transfer began
            const std::optional<std::string> text = Trimmed(FForm.FDialogs.AskText(
                "Speed", "Bits per second (any rate the device takes):", {}, RateText(FForm.Comm1->LineRate())));
            // No answer or a blank one leaves the speed alone. The pick itself has already ticked
            // "Other...", which the next Refresh puts right.
            if (text && !text->empty()) {
                if (const std::optional<std::uint32_t> rate = ParseRate(*text)) {
                    ChooseLineRate(*rate);
                } else {
                    FForm.ShowError("'" + *text + "' is no speed: give bits per second, a whole number above 0 such as 250000");
                }
            }
            UpdatePortStatus();
        });
    });

    DataBitsMenu = Menu->addMenu(QStringLiteral("&Data bits"));
    ChoiceGroup<TDataBits>(DataBitsMenu,
                           {{"&5", TDataBits::da5}, {"&6", TDataBits::da6}, {"&7", TDataBits::da7}, {"&8", TDataBits::da8}},
                           [this](TDataBits v) { FForm.Guarded([&] { ChooseDataBits(v); }); });
    ParityMenu = Menu->addMenu(QStringLiteral("P&arity"));
    ChoiceGroup<TParity>(ParityMenu,
                         {{"&None", TParity::paNone}, {"&Odd", TParity::paOdd}, {"&Even", TParity::paEven},
                          {"&Mark", TParity::paMark}, {"&Space", TParity::paSpace}},
                         [this](TParity v) { FForm.Guarded([&] { ChooseParity(v); }); });
    StopBitsMenu = Menu->addMenu(QStringLiteral("S&top bits"));
    ChoiceGroup<TStopBits>(StopBitsMenu, {{"&1", TStopBits::sb10}, {"1.&5", TStopBits::sb15}, {"&2", TStopBits::sb20}},
                           [this](TStopBits v) { FForm.Guarded([&] { ChooseStopBits(v); }); });
    FlowMenu = Menu->addMenu(QStringLiteral("&Flow control"));
    ChoiceGroup<TFlowControl>(FlowMenu,
                              {{"&None", TFlowControl::fcNone}, {"&RTS/CTS", TFlowControl::fcCTS},
                               {"&XON/XOFF", TFlowControl::fcSoftware}},
                              [this](TFlowControl v) { FForm.Guarded([&] { ChooseFlowControl(v); }); });

    Menu->addSeparator();
    FRemember = Menu->addAction(QStringLiteral("&Remember these settings"));
    QObject::connect(FRemember, &QAction::triggered, &FForm, [this] { FForm.Guarded([this] { RememberSettings(); }); });

    // One connection on the top menu is enough, as the submenus open from it. It also corrects the
    // ticks after a refused setting, where the pick had already moved the tick to a value the line
    // did not take.
    QObject::connect(Menu, &QMenu::aboutToShow, &FForm, [this] { FForm.Guarded([this] { Refresh(); }); });
}

void TPortMenu::Refresh() {
    for (QAction* entry : FPortEntries) {
        // Taken out of the menu at once, but deleted only when control is back in the event loop,
        // so a signal still being delivered from the entry does not lose its sender.
        Menu->removeAction(entry);
        entry->deleteLater();
    }
    FPortEntries.clear();
    const std::string current = FForm.Comm1->DeviceName();
    // Stable names first: the list gives each port under its stable alias when it has one.
    std::vector<device::PortInfo> ports = PortLister ? PortLister() : std::vector<device::PortInfo>{};
    // A port whose Name differs from its Node has an alias and moves to the front; the order
    // within both groups is kept. Plain A, aliased B, plain C becomes B, A, C.
    std::stable_partition(ports.begin(), ports.end(),
                          [](const device::PortInfo& p) { return p.Name != p.Node; });
    for (const device::PortInfo& port : ports) {
        auto* entry = new QAction(MenuText(device::FormatPort(port)), Menu);
        entry->setCheckable(true);
        // Either name counts, so the tick is right whether the port was opened by its alias or by
        // its node. A current name that is neither ticks no entry.
        entry->setChecked(port.Name == current || port.Node == current);
        // A copy for the handler, which runs after the ports vector is gone.
        const std::string name = port.Name;
        QObject::connect(entry, &QAction::triggered, &FForm, [this, name] { FForm.Guarded([&] { ChoosePort(name); }); });
        // Inserting before the same entry each time keeps the list's order, above "Other port...".
        Menu->insertAction(FOtherPort, entry);
        FPortEntries.push_back(entry);
    }
    // An image being sent is never cut off: no port or line change until it is out.
    const bool free = !FForm.Transfer->Transferring();
    for (QAction* entry : FPortEntries) entry->setEnabled(free);
    FOtherPort->setEnabled(free);
    // Remember stays enabled, since it reads the line's settings and does not change them.
    for (QMenu* menu : {SpeedMenu, DataBitsMenu, ParityMenu, StopBitsMenu, FlowMenu}) menu->setEnabled(free);

    const std::uint32_t rate = FForm.Comm1->LineRate();
    // Set once a listed rate matches. At 115200 it is true when "Other..." is reached, which stays
    // unticked; at 250000 nothing has matched, so "Other..." gets the tick.
    bool usual = false;
    for (QAction* action : SpeedMenu->actions()) {
        if (!action->data().isValid()) {
            action->setChecked(!usual);  // "Other...": a rate off the list
            continue;
        }
        action->setChecked(action->data().toULongLong() == rate);
        usual = usual || action->isChecked();
    }
    CheckData(DataBitsMenu, static_cast<int>(FForm.Comm1->DataBits()));
    CheckData(ParityMenu, static_cast<int>(FForm.Comm1->Parity()));
    CheckData(StopBitsMenu, static_cast<int>(FForm.Comm1->StopBits()));
    // The design leaves the device's flow control, which the opened line has off.
    const TFlowControl flow = FForm.Comm1->FlowControl() == TFlowControl::fcDefault ? TFlowControl::fcNone : FForm.Comm1->FlowControl();
    CheckData(FlowMenu, static_cast<int>(flow));
}

// True tells the caller to stop; the user has then been told already, so callers add no message of
// their own.
bool TPortMenu::RefuseWhileSending() {
    if (!FForm.Transfer->Transferring()) return false;
    // No box: a menu opened before the transfer began still reaches here, and the line must not
    // wait on a box meanwhile.
    FForm.Transfer->Refuse("The port stays as it is until the transfer has ended");
    return true;
}

// False has two meanings: refused during a transfer, with the old port kept, or switched to Path
// without a connection, in which case OpenPort has begun to retry it.
bool TPortMenu::ChoosePort(const std::string& Path) {
    if (RefuseWhileSending()) return false;
    return FForm.OpenPort(Path);
}

// Apply and Restore run before this returns, so callers may capture their locals by reference. An
// exception not derived from std::exception passes through, without Restore and without the label
// being redrawn.
bool TPortMenu::ChangeLine(const std::function<void()>& Apply, const std::function<void()>& Restore) {
    if (RefuseWhileSending()) return false;
    // Read before Apply, because the error text names the settings that stay.
    const std::string before = LineSettingsText(*FForm.Comm1);
    try {
        Apply();
    } catch (const std::exception& e) {
        // Restore goes through the same kind of setter and may be refused too. That second
        // exception is dropped so that the user hears the reason for the first.
        try {
            Restore();
        } catch (const std::exception&) {
            // The device keeps its old settings itself; the component's record is put back above.
        }
        UpdatePortStatus();
        // Flow control on the modem lines, where no line is there to report them.
        const std::string why = CannotCarryFlow(*FForm.Comm1, e);
        // The flow control explanation is used when there is one, otherwise the exception's own
        // text.
        FForm.ShowError(FForm.Comm1->DeviceName() + " does not take that setting (" + (why.empty() ? std::string(e.what()) : why) +
                  "); it stays at " + before + ". Choose a setting the device takes");
        return false;
    }
    // New settings switch the output lines on again, as opening does.
    FForm.LineMenu->PortOpened();
    UpdatePortStatus();
    return true;
}

bool TPortMenu::ChooseLineRate(std::uint32_t Rate) {
    // The component puts the old rate back itself when the device refuses the new one.
    return ChangeLine([&] { FForm.Comm1->SetLineRate(Rate); }, [] {});
}

bool TPortMenu::ChooseDataBits(TDataBits Bits) {
    // Has to be read before ChangeLine runs, since Apply may already have changed the component's
    // value when the device refuses.
    const TDataBits old = FForm.Comm1->DataBits();
    return ChangeLine([&] { FForm.Comm1->SetDataBits(Bits); }, [&] { FForm.Comm1->SetDataBits(old); });
}

bool TPortMenu::ChooseParity(TParity Parity) {
    const TParity old = FForm.Comm1->Parity();
    return ChangeLine([&] { FForm.Comm1->SetParity(Parity); }, [&] { FForm.Comm1->SetParity(old); });
}

bool TPortMenu::ChooseStopBits(TStopBits Bits) {
    const TStopBits old = FForm.Comm1->StopBits();
    return ChangeLine([&] { FForm.Comm1->SetStopBits(Bits); }, [&] { FForm.Comm1->SetStopBits(old); });
}

bool TPortMenu::ChooseFlowControl(TFlowControl Flow) {
    // This may be fcDefault, which the menu shows as "None"; a refusal puts back fcDefault itself,
    // not fcNone.
    const TFlowControl old = FForm.Comm1->FlowControl();
    return ChangeLine([&] { FForm.Comm1->SetFlowControl(Flow); }, [&] { FForm.Comm1->SetFlowControl(old); });
}

void TPortMenu::RememberSettings() {
    // Holds the user's own settings file when the window was given none, and lives to the end of
    // the method because settings points into it.
    std::unique_ptr<TSettings> own;
    TSettings* settings = FSettings.get();
    if (!settings) {
        own = std::make_unique<TSettings>();
        settings = own.get();
    }
    // With true the port is taken at every start, not only at one with --save.
    settings->SetPort(FForm.Comm1->DeviceName(), true);
    settings->SetLine(RateText(FForm.Comm1->LineRate()), FramingText(FramingOf(*FForm.Comm1)),
                      FlowName(FForm.Comm1->FlowControl()));
    // Written into the same QSettings before Save, so one sync writes the port, the line and the
    // View choices together.
    FForm.ViewMenu->SaveChoices(settings->File());
    if (!settings->Save()) {
        FForm.ShowError("The settings could not be written to " + settings->FileName() +
                        "; check that the folder can be written to");
        return;
    }
    FForm.StatusBar->showMessage(QStringLiteral("Settings remembered"), 5000);
}

// Call this after any change of port, line settings or connection, as the label does not follow
// them by itself. With COM1 mapped to /dev/ttyUSB0 it begins "COM1 (/dev/ttyUSB0) | "; for a port
// named /dev/ttyUSB0 the brackets are left out.
void TPortMenu::UpdatePortStatus() {
    if (!PortStatus) return;
    const std::string name = FForm.Comm1->DeviceName();
    std::string text = name;
    if (const std::string device = MappedDevice(name); !device.empty()) text += " (" + device + ")";
    text += " | " + LineSettingsText(*FForm.Comm1) + " | ";
    text += FForm.Comm1->Enabled() ? "Connected" : FForm.WaitingForDevice() ? "Waiting for the device" : "Disconnected";
    PortStatus->setText(QString::fromLocal8Bit(text.c_str()));
}

void TPortMenu::OfferPorts() {
    // A remembered port does not count as given, so the offer is also made when that one is
    // missing.
    if (FPortGiven || FForm.Comm1->Enabled() || FForm.FConnection->Last().Refusal != TOpenRefusal::None) return;
    // Only for a port that is not there (Com1 unmapped, or mapped to a device that is gone): a
    // device that is there and refuses keeps its own reason in the status line.
    const device::PortTarget target = device::ResolvePortName(FForm.Comm1->DeviceName());
    // Network ports end here: there is no path whose absence could be checked.
    if (target.kind != device::PortTarget::Kind::Path) return;
    std::error_code error;
    // The serial fallback of an unmapped name skips the existence test, so the offer is made even
    // if that device exists. If the test itself fails, exists returns false and the offer goes on.
    if (target.source != device::PortTarget::Source::SerialFallback && std::filesystem::exists(target.target, error))
        return;
    const std::vector<device::PortInfo> ports = PortLister ? PortLister() : std::vector<device::PortInfo>{};
    if (ports.empty()) return;  // nothing to offer: the status line says what to do
    std::vector<std::string> items;
    for (const device::PortInfo& port : ports) items.push_back(device::FormatPort(port));
    const std::optional<std::string> answer = Trimmed(FForm.FDialogs.AskText(
        "Choose the port",
        FForm.Comm1->DeviceName() + " is not there. Choose the board's port, or type a path or rfc2217://HOST:PORT "
                              "(the Port menu has them too):",
        items, items.front()));
    // Enabled is asked again because the timed retries can connect the port while the box is open;
    // an answer given then must not close it.
    if (!answer || answer->empty() || FForm.Comm1->Enabled()) return;
    // items and ports run in parallel, so the index of the chosen text leads back to the port's
    // Name; the text itself is only a label. Of two equal labels the first is taken.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i] == *answer) {
            ChoosePort(ports[i].Name);
            return;
        }
    }
    // Matches no label, so it was typed in and is used as a path or URL.
    ChoosePort(*answer);
}

void TPortMenu::TakeRemembered(std::string& Port, TLineChoices& Line) {
    // Has to come before Port is filled from the settings below, or a remembered port would look
    // like one that was given and OfferPorts would stay silent.
    FPortGiven = !Port.empty();
    if (!FSettings) return;
    const auto unreadable = [&](const char* What, const std::string& Value) {
        std::fprintf(stderr, "flashmon: the remembered %s '%s' is not used (unreadable); Port > Remember writes it again\n",
                     What, Value.c_str());
    };
    if (Port.empty()) Port = FSettings->PortForEveryStart();
    // A value already in Line wins and the remembered one is not even parsed. If parsing fails,
    // the field stays empty, just as if nothing had been remembered, and a note is printed;
    // framing and flow below work the same way.
    if (const std::string baud = FSettings->Baud(); !Line.Rate && !baud.empty()) {
        Line.Rate = ParseRate(baud);
        if (!Line.Rate) unreadable("speed", baud);
    }
    if (const std::string framing = FSettings->Framing(); !Line.Framing && !framing.empty()) {
        Line.Framing = ParseFraming(framing);
        if (!Line.Framing) unreadable("framing", framing);
    }
    if (const std::string flow = FSettings->Flow(); !Line.Flow && !flow.empty()) {
        Line.Flow = ParseFlow(flow);
        if (!Line.Flow) unreadable("flow control", flow);
    }
}

}  // namespace flashmon
