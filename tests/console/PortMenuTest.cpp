// The Port menu: choosing a port, the line's speed, framing and flow control (read back from the
// pty), Remember and the start-up that takes what was remembered, the status bar's port, and
// the ports offered when Com1 is not there.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "ConsoleFixture.h"
#include "LineFormat.h"
#include "device/posix/KernelRate.h"

namespace flashmon::test {
namespace {

// The settings of a pty slave, as its driver now holds them.
termios SlaveSettings(const std::string& Path) {
    // Zeroed, so a failed open or tcgetattr hands back empty settings and the caller's comparisons
    // work on defined values. The checks here are EXPECTs because an ASSERT returns without a
    // value, which a function returning termios cannot do.
    termios t {};
    // Opened read-only, since the settings are just looked at. O_NOCTTY keeps the pty from
    // becoming the test's controlling terminal, and O_NONBLOCK keeps the open from waiting for a
    // carrier.
    const int fd = ::open(Path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << Path;
    if (fd >= 0) {
        EXPECT_EQ(::tcgetattr(fd, &t), 0);
        ::close(fd);
    }
    return t;
}

// Works the menu through its QActions and compares what the window says with what the line does.
// Entry and Checked both rebuild the menu before they look, so a QAction found earlier should be
// looked up again rather than kept across calls.
class PortMenuTest : public ConsoleTest {
protected:
    // The menu as the user opens it: rebuilt on aboutToShow.
    void OpenMenu(QMenu* Menu) { emit Menu->aboutToShow(); }
    // The entry of Menu whose text (mnemonics aside) is Text.
    QAction* Entry(QMenu* Menu, const QString& Text) {
        // The top menu is the one announced even when Menu is one of its submenus, so the whole
        // tree is rebuilt from the port's present state before the search.
        OpenMenu(Form->PortMenu->Menu);
        for (QAction* action : Menu->actions()) {
            // text() returns a copy, so taking the ampersands out leaves the action's own text and
            // mnemonic alone.
            if (action->text().remove(QLatin1Char('&')) == Text) return action;
        }
        // A missing entry fails the test without ending it. Choose then does nothing, but a caller
        // that uses the result directly must be sure the entry exists.
        ADD_FAILURE() << "no entry " << Text.toStdString();
        return nullptr;
    }
    void Choose(QMenu* Menu, const QString& Text) {
        if (QAction* action = Entry(Menu, Text)) action->trigger();
    }
    std::string PortStatus() const { return Form->PortMenu->PortStatus->text().toStdString(); }
    // The expected text while the port is Com1, for example "Com1 (/dev/pts/5) | 57600 8N1 |
    // Connected". The path is asked of Target at the call, so after Target is replaced the same
    // call expects the new pty. A port chosen by its path is shown without the brackets, and those
    // tests build the text themselves.
    std::string StatusOf(const std::string& Line, const char* State = "Connected") const {
        return "Com1 (" + Target->SlavePath() + ") | " + Line + " | " + State;
    }
    // The checked entries of Menu, mnemonics aside.
    std::vector<std::string> Checked(QMenu* Menu) {
        // Returns the marks as a list, so comparing it with one name also fails when a second
        // entry has kept its mark.
        OpenMenu(Form->PortMenu->Menu);
        std::vector<std::string> checked;
        for (QAction* action : Menu->actions()) {
            if (action->isChecked()) checked.push_back(action->text().remove(QLatin1Char('&')).toStdString());
        }
        return checked;
    }
};

TEST_F(PortMenuTest, EachChoiceAppliesToTheOpenPortAtOnce) {
    // A row changes one setting and spells out the whole state expected afterwards. Choosing 7
    // data bits, for instance, must leave the speed at B57600 and turn "57600 8N1" into "57600
    // 7N1", with ByteSize 7 in the control block.
    struct Case {
        const char* Menu;
        const char* Entry;
        speed_t Speed;  // on the pty
        tcflag_t ControlFlags;  // of CRTSCTS only: a pty keeps its own character format
        tcflag_t InputFlags;
        std::string Line;  // in the status bar
        BYTE ByteSize, Parity, StopBits;  // the control block the device took
    } cases[] = {
        {"Speed", "115200", B115200, 0, 0, "115200 8N1", 8, NOPARITY, ONESTOPBIT},
        {"Speed", "921600", B921600, 0, 0, "921600 8N1", 8, NOPARITY, ONESTOPBIT},
        {"Speed", "1200", B1200, 0, 0, "1200 8N1", 8, NOPARITY, ONESTOPBIT},
        {"Data bits", "7", B57600, 0, 0, "57600 7N1", 7, NOPARITY, ONESTOPBIT},
        {"Data bits", "5", B57600, 0, 0, "57600 5N1", 5, NOPARITY, ONESTOPBIT},
        {"Parity", "Even", B57600, 0, 0, "57600 8E1", 8, EVENPARITY, ONESTOPBIT},
        {"Parity", "Space", B57600, 0, 0, "57600 8S1", 8, SPACEPARITY, ONESTOPBIT},
        {"Stop bits", "2", B57600, 0, 0, "57600 8N2", 8, NOPARITY, TWOSTOPBITS},
        {"Flow control", "RTS/CTS", B57600, CRTSCTS, 0, "57600 8N1 RTS/CTS", 8, NOPARITY, ONESTOPBIT},
        {"Flow control", "XON/XOFF", B57600, 0, IXON | IXOFF, "57600 8N1 XON/XOFF", 8, NOPARITY, ONESTOPBIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Menu) + " " + c.Entry);
        // A new form for each row puts the line back to 57600 8N1, so no row builds on the setting
        // of the one before. The status check below confirms that starting point.
        MakeForm();
        ASSERT_TRUE(Form->Comm1->Enabled());
        ASSERT_EQ(PortStatus(), StatusOf("57600 8N1"));
        // Menu is a plain char pointer, and making one side a std::string compares the words
        // rather than the addresses. A name that matches none of the four falls through to the
        // flow control menu.
        QMenu* menu = c.Menu == std::string("Speed")       ? Form->PortMenu->SpeedMenu
                      : c.Menu == std::string("Data bits") ? Form->PortMenu->DataBitsMenu
                      : c.Menu == std::string("Parity")    ? Form->PortMenu->ParityMenu
                      : c.Menu == std::string("Stop bits") ? Form->PortMenu->StopBitsMenu
                                                           : Form->PortMenu->FlowMenu;
        Dialogs.Log.clear();
        Choose(menu, QString::fromLatin1(c.Entry));
        // Choosing a listed value must neither ask a question nor report an error.
        EXPECT_EQ(Dialogs.Log, std::vector<std::string>{});
        // The settings belong to the tty and not to the descriptor they were set through, so a
        // second open of the slave sees what the console set.
        const termios t = SlaveSettings(Target->SlavePath());
        EXPECT_EQ(::cfgetospeed(&t), c.Speed);
        // The flag word is masked because the pty's other control flags are its own and would
        // spoil a plain comparison.
        EXPECT_EQ(t.c_cflag & CRTSCTS, c.ControlFlags);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.InputFlags);
        // A pty keeps its own character format; the device's control block shows what was taken.
        const DCB& dcb = Form->Comm1->DataControlBlock();
        EXPECT_EQ(dcb.ByteSize, c.ByteSize);
        EXPECT_EQ(dcb.Parity, c.Parity);
        EXPECT_EQ(dcb.StopBits, c.StopBits);
        EXPECT_EQ(PortStatus(), StatusOf(c.Line));
        EXPECT_EQ(Checked(menu), std::vector<std::string>{c.Entry});
        // The console goes on at the new settings.
        QTest::keyClicks(Form->RxMemo, "ok");
        // Reading the typed bytes at the pty's other end shows that the port was not left closed
        // or stuck by the change.
        EXPECT_EQ(Target->Collect(2), "ok");
    }
}

TEST_F(PortMenuTest, AnyOtherSpeedIsAskedForAndABadOneIsRefused) {
    // The answer is queued before the entry is triggered, because the question comes up while the
    // trigger is still running.
    Dialogs.NextAnswers = {std::string("250000")};
    Choose(Form->PortMenu->SpeedMenu, "Other...");
    EXPECT_EQ(Form->Comm1->LineRate(), 250000u);
    EXPECT_EQ(Form->Comm1->DataControlBlock().BaudRate, 250000u);
    {
        // The rate is read back as a number from the kernel, as termios has no B constant for
        // 250000 and the cfgetospeed comparison used for the listed speeds could not express it.
        unsigned rate = 0;
        const int fd = ::open(Target->SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(device::posix::ReadKernelRate(fd, rate));
        ::close(fd);
        EXPECT_EQ(rate, 250000u);
    }
    EXPECT_EQ(PortStatus(), StatusOf("250000 8N1"));
    // A rate that is not in the list is marked at "Other...", so the menu still shows that a speed
    // is set.
    EXPECT_EQ(Checked(Form->PortMenu->SpeedMenu), std::vector<std::string>{"Other..."});

    Dialogs.Log.clear();
    Dialogs.NextAnswers = {std::string("fast")};
    Choose(Form->PortMenu->SpeedMenu, "Other...");
    // Two entries are expected, the second being the error. The size is asserted first, so that
    // reading index 1 below stays within the log.
    ASSERT_EQ(Dialogs.Log.size(), 2u);
    EXPECT_EQ(Dialogs.Log[1],
              "error:" + QCoreApplication::applicationName().toStdString() +
                  "|'fast' is no speed: give bits per second, a whole number above 0 such as 250000.");
    // The refused word must leave the earlier 250000 running and its mark in place.
    EXPECT_EQ(Form->Comm1->LineRate(), 250000u);
    EXPECT_EQ(Checked(Form->PortMenu->SpeedMenu), std::vector<std::string>{"Other..."});
}

TEST_F(PortMenuTest, ASettingTheDeviceRefusesIsSaidAndTheOldOneKept) {
    // There are two kinds of refusal: combinations of data and stop bits that are turned down for
    // what they are, and ordinary settings turned down because the device is told to refuse
    // everything.
    struct Case {
        const char* Name;
        // Returns what the menu's own call returned. In the second row the 2 stop bits are meant
        // to be accepted and the 5 data bits refused, so the line ends at "57600 8N2" and not at
        // the form's starting settings.
        std::function<bool(TForm1&)> Choose;
        bool RefuseAll;  // the device refuses every control block, not only this one
    } cases[] = {
        {"1.5 stop bits with 8 data bits", [](TForm1& F) { return F.PortMenu->ChooseStopBits(TStopBits::sb15); }, false},
        {"5 data bits with 2 stop bits",
         [](TForm1& F) { return F.PortMenu->ChooseStopBits(TStopBits::sb20) && F.PortMenu->ChooseDataBits(TDataBits::da5); }, false},
        {"a rate", [](TForm1& F) { return F.PortMenu->ChooseLineRate(460800); }, true},
        {"a rate off the list", [](TForm1& F) { return F.PortMenu->ChooseLineRate(123457); }, true},
        {"a parity", [](TForm1& F) { return F.PortMenu->ChooseParity(TParity::paOdd); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Services.RefuseSetCommState = false;
        MakeForm();
        ASSERT_TRUE(Form->Comm1->Enabled());
        const std::uint32_t rate = Form->Comm1->LineRate();
        // Switched on once the port is open, so the refusal meets the change under test and not
        // the opening of the port.
        Services.RefuseSetCommState = c.RefuseAll;
        // Left empty for the rows whose first choice may rightly change the line. Those are
        // compared below with what the port itself reports.
        const std::string before = c.RefuseAll ? "57600 8N1" : "";
        Dialogs.Log.clear();
        EXPECT_FALSE(c.Choose(*Form));
        ASSERT_FALSE(Dialogs.Log.empty());
        // The last log entry is taken, since other entries may come before the message.
        EXPECT_NE(Dialogs.Log.back().find("does not take that setting"), std::string::npos) << Dialogs.Log.back();
        EXPECT_EQ(Form->Comm1->LineRate(), rate);
        // The cast gives the returned temporary an address to pass on, and it lives until the
        // whole expression is done. None of the rows has a rate accepted, so the pty must still be
        // at B57600 in all of them.
        EXPECT_EQ(::cfgetospeed(&static_cast<const termios&>(SlaveSettings(Target->SlavePath()))), B57600);
        // What the window says is what the port runs.
        const std::string line = LineSettingsText(*Form->Comm1);
        // The message, the status bar and the port must name the same settings, so the expected
        // text is built from the port and not from a constant.
        EXPECT_NE(Dialogs.Log.back().find("it stays at " + line), std::string::npos) << Dialogs.Log.back();
        EXPECT_EQ(PortStatus(), StatusOf(line));
        if (c.RefuseAll) {
            EXPECT_EQ(line, before);
        }
        Services.RefuseSetCommState = false;
        EXPECT_TRUE(Form->Comm1->Enabled());
    }
}

TEST_F(PortMenuTest, ChoosingAPortClosesThisOneAndOpensThatOneWithTheDownloadKept) {
    PtyTarget other;
    // PortListing is static and this lambda refers to a local pty, so it has to be replaced before
    // the test returns.
    TPortMenu::PortListing = [&] {
        return std::vector<device::PortInfo>{{other.SlavePath(), other.SlavePath(), "pty", "", "SN42", "Board"}};
    };
    MakeForm();
    Form->ConnectClick(nullptr);
    ASSERT_TRUE(Form->Dialogue().Downloading);
    OpenMenu(Form->PortMenu->Menu);
    // The entry's text is made from the listing above: path, driver, serial and product. The field
    // left empty there adds nothing to the text.
    const QString text = QString::fromStdString(other.SlavePath() + "  driver=pty  serial=SN42  product=\"Board\"");
    QAction* entry = Entry(Form->PortMenu->Menu, text);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->isChecked());
    entry->trigger();
    TPortMenu::PortListing = [] { return std::vector<device::PortInfo>{}; };

    EXPECT_TRUE(Form->Comm1->Enabled());
    EXPECT_EQ(Form->Comm1->DeviceName(), other.SlavePath());
    EXPECT_EQ(PortStatus(), other.SlavePath() + " | 57600 8N1 | Connected");
    // Changing the port must not end a download that was started, so the flag stays set and the
    // Connect button stays disabled.
    EXPECT_TRUE(Form->Dialogue().Downloading);  // Start's state is kept
    EXPECT_FALSE(Form->Connect->isEnabled());
    // The listing is empty by now, so this also expects the open port to keep an entry with its
    // full text, marked as the current one.
    EXPECT_TRUE(Entry(Form->PortMenu->Menu, text)->isChecked());
    QTest::keyClicks(Form->RxMemo, "x");
    EXPECT_EQ(other.Collect(1), "x");
    EXPECT_EQ(Target->TakeAll(), "");
    // Com1's device is free again: the board behind it can be opened elsewhere.
    const int fd = ::open(Target->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_EXCL);
    // While a program holds a tty for exclusive use, other opens of it fail. A valid descriptor
    // here therefore goes with the old port having been let go.
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST_F(PortMenuTest, AMissingPortIsWaitedForThereAndNotWhereItWas) {
    // The path lies in the test's own folder and nothing is there yet, which makes the open fail
    // until the link is created below.
    const std::string later = (Map->Folder() / "board-later").string();
    Dialogs.NextAnswers = {later};
    Choose(Form->PortMenu->Menu, "Other port...");
    EXPECT_FALSE(Form->Comm1->Enabled());
    EXPECT_EQ(Form->Status(), "Error: could not connect");
    EXPECT_NE(Form->lblMessage->toolTip().toStdString().find("does not exist"), std::string::npos)
        << Form->lblMessage->toolTip().toStdString();
    EXPECT_TRUE(Form->WaitingForDevice());
    EXPECT_EQ(PortStatus(), later + " | 57600 8N1 | Waiting for the device");
    // Com1 is there all the while, and is not taken back.
    QTest::qWait(3 * TForm1::ReconnectIntervalMs);
    // Three intervals leave room for several tries. Com1's pty could be opened all that time, so a
    // retry that fell back to it would show up here.
    EXPECT_FALSE(Form->Comm1->Enabled());

    PtyTarget other;
    // The awaited name appears the way a device link does when a board is plugged in. The port
    // keeps the name that was chosen, not the pty the link leads to.
    std::filesystem::create_symlink(other.SlavePath(), later);
    ASSERT_TRUE(SpinUntil([&] { return Form->Comm1->Enabled(); }));
    EXPECT_EQ(Form->Comm1->DeviceName(), later);
    EXPECT_EQ(PortStatus(), later + " | 57600 8N1 | Connected");
    QTest::keyClicks(Form->RxMemo, "y");
    EXPECT_EQ(other.Collect(1), "y");
    EXPECT_EQ(Target->TakeAll(), "");
}

TEST_F(PortMenuTest, TheStatusBarFollowsTheDeviceGoingAndComingBack) {
    EXPECT_EQ(PortStatus(), StatusOf("57600 8N1"));
    Target->Unplug();
    ASSERT_TRUE(SpinUntil([&] { return Form->WaitingForDevice(); }));
    // The old path is still expected here, because Target has not been replaced yet.
    EXPECT_EQ(PortStatus(), StatusOf("57600 8N1", "Waiting for the device"));
    // The new pty may get another path, so Com1 has to be mapped again before the waiting form can
    // find it.
    Target = std::make_unique<PtyTarget>();
    Map->MapCom(1, Target->SlavePath());
    ASSERT_TRUE(SpinUntil([&] { return Form->Comm1->Enabled(); }));
    EXPECT_EQ(PortStatus(), StatusOf("57600 8N1"));
    Form->close();
    EXPECT_EQ(PortStatus(), StatusOf("57600 8N1", "Disconnected"));
}

// While the image goes out (on its own thread), what the menu would do is refused with a word
// in the status bar, never a box the line would wait on: also from a menu opened before.
TEST_F(PortMenuTest, NoPortOrLineChangeWhileTheImageIsSent) {
    // With a start and a stop bit a byte takes 10 bits, and 10 / 57600 s is about 174
    // microseconds. The 2300 bytes of this image then need about 0.4 s, and the menu calls below
    // have to fall within that time.
    Services.MicrosecondsPerByte = 174;  // 57600 8N1: the transfer lasts a while
    PtyTarget other;
    std::string image;
    for (int i = 0; i < 100; ++i) image += "S1130000000102030405060708090A0B0C0D0E0F10\n";
    Form->Dialogue().HexFileName = WriteFile("image.hex", image);
    Form->ConnectClick(nullptr);
    Dialogs.Log.clear();
    Form->SendHexFile();
    ASSERT_TRUE(Form->Transfer->Transferring());
    // The results are stored now and checked after the transfer, so that the calls follow closely
    // on one another while the image is still going out.
    const std::vector<bool> results = {Form->PortMenu->ChoosePort(other.SlavePath()), Form->PortMenu->ChooseLineRate(9600),
                                       Form->PortMenu->ChooseFlowControl(TFlowControl::fcCTS)};
    // Copied at once, since the end of the transfer may put another text there.
    const std::string said = Form->Transfer->Status->text().toStdString();
    OpenMenu(Form->PortMenu->Menu);
    const bool menuFree = Form->PortMenu->SpeedMenu->isEnabled() || Entry(Form->PortMenu->Menu, "Other port...")->isEnabled();
    // "Other port..." from a menu that was open before the transfer began: no question asked.
    Entry(Form->PortMenu->Menu, "Other port...")->setEnabled(true);
    Entry(Form->PortMenu->Menu, "Other port...")->trigger();
    Settle();
    EXPECT_EQ(results, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(said, "The port stays as it is until the transfer has ended");
    EXPECT_FALSE(menuFree);
    EXPECT_EQ(Form->Comm1->DeviceName(), "Com1");
    EXPECT_EQ(Form->Comm1->LineRate(), 57600u);
    // Beeps, and no box or question on the way.
    ASSERT_FALSE(Dialogs.Log.empty());
    EXPECT_EQ(Dialogs.Log.back(), "info:Transfer Compelete");
    // Everything before the closing message must be a beep. Writing i + 1 < size() keeps the
    // unsigned arithmetic from wrapping, which size() - 1 would do on an empty log.
    for (std::size_t i = 0; i + 1 < Dialogs.Log.size(); ++i) EXPECT_EQ(Dialogs.Log[i], "beep");
    // A record is 23 bytes on the wire: 'S', '1', the 20 bytes its 40 hex digits stand for, and a
    // carriage return.
    EXPECT_EQ(Target->TakeAll().size(), 100u * 23u);  // the image went to Com1, whole
    EXPECT_EQ(other.TakeAll(), "");
    // Free again once it is out.
    OpenMenu(Form->PortMenu->Menu);
    EXPECT_TRUE(Form->PortMenu->SpeedMenu->isEnabled());
}

// Starts the form with a settings file in the test's own folder. Settings() makes a new object at
// each call, so what one start learns of an earlier one has to come through the file.
class RememberTest : public PortMenuTest {
protected:
    std::shared_ptr<TSettings> Settings() { return std::make_shared<TSettings>(SettingsPath()); }
    std::string SettingsPath() const { return (Map->Folder() / "remembered.conf").string(); }
    void MakeFormWith(TStartOptions Options) {
        // The old form goes first. Assigning the new one directly would build it while the old one
        // still held the port.
        Form.reset();
        Form = std::make_unique<ProbeForm>(Dialogs, std::move(Options), Services);
    }
};

TEST_F(RememberTest, RememberWritesOnlyWhenChosenAndTheNextStartTakesItUnderTheCommandLine) {
    PtyTarget other;
    TStartOptions options;
    options.Settings = Settings();
    MakeFormWith(std::move(options));
    ASSERT_TRUE(Form->PortMenu->ChoosePort(other.SlavePath()));
    ASSERT_TRUE(Form->PortMenu->ChooseLineRate(115200));
    ASSERT_TRUE(Form->PortMenu->ChooseDataBits(TDataBits::da7));
    ASSERT_TRUE(Form->PortMenu->ChooseParity(TParity::paEven));
    ASSERT_TRUE(Form->PortMenu->ChooseFlowControl(TFlowControl::fcCTS));
    Form.reset();
    // Checked after the form is destroyed, so a write made on closing would be caught as well.
    EXPECT_FALSE(std::filesystem::exists(SettingsPath()));  // nothing without Remember

    // The options were moved from, so they are set to a fresh value before being filled again.
    options = {};
    options.Settings = Settings();
    MakeFormWith(std::move(options));
    // The first form's choices were not remembered, so this start must be back at Com1.
    EXPECT_EQ(Form->Comm1->DeviceName(), "Com1");
    ASSERT_TRUE(Form->PortMenu->ChoosePort(other.SlavePath()));
    ASSERT_TRUE(Form->PortMenu->ChooseLineRate(115200));
    ASSERT_TRUE(Form->PortMenu->ChooseDataBits(TDataBits::da7));
    ASSERT_TRUE(Form->PortMenu->ChooseParity(TParity::paEven));
    ASSERT_TRUE(Form->PortMenu->ChooseFlowControl(TFlowControl::fcCTS));
    Choose(Form->PortMenu->Menu, "Remember these settings");
    Form.reset();
    {
        // The file is read with plain QSettings, so the key names and spellings on disk are tested
        // and not just that TSettings can read its own output.
        QSettings written(QString::fromStdString(SettingsPath()), QSettings::IniFormat);
        EXPECT_EQ(written.value("line/port").toString().toStdString(), other.SlavePath());
        EXPECT_EQ(written.value("line/baud").toString(), "115200");
        EXPECT_EQ(written.value("line/framing").toString(), "7E1");
        EXPECT_EQ(written.value("line/flow").toString(), "rtscts");
    }

    // Given holds speed, framing and flow control, and an empty one leaves the remembered value in
    // force. With 9600 given over a remembered "115200 7E1 RTS/CTS" the line must run at "9600 7E1
    // RTS/CTS".
    struct Case {
        const char* Name;
        TLineChoices Given;
        std::string Port;
        std::string Line;
    } cases[] = {
        {"nothing given", {}, other.SlavePath(), "115200 7E1 RTS/CTS"},
        {"the speed given", {9600u, std::nullopt, std::nullopt}, other.SlavePath(), "9600 7E1 RTS/CTS"},
        {"framing and flow given", {std::nullopt, TFraming{}, TFlowControl::fcNone}, other.SlavePath(), "115200 8N1"},
        {"the port given", {}, Target->SlavePath(), "115200 7E1 RTS/CTS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        options = {};
        options.Settings = Settings();
        options.Line = c.Given;
        // The port is given in the last row alone. In the others it stays unset, so that the
        // remembered port has to be used.
        if (c.Port == Target->SlavePath()) options.Port = c.Port;
        MakeFormWith(std::move(options));
        EXPECT_TRUE(Form->Comm1->Enabled());
        EXPECT_EQ(Form->Comm1->DeviceName(), c.Port);
        EXPECT_EQ(LineSettingsText(*Form->Comm1), c.Line);
        EXPECT_EQ(PortStatus(), c.Port + " | " + c.Line + " | Connected");
        const termios t = SlaveSettings(c.Port);
        // rfind with position 0 tests for a prefix: "9600 7E1 RTS/CTS" expects B9600, and the
        // lines starting with 115200 expect B115200.
        EXPECT_EQ(::cfgetospeed(&t), c.Line.rfind("9600 ", 0) == 0 ? B9600 : B115200);
    }
}

TEST_F(RememberTest, AnUnreadableRememberedValueIsLeftOut) {
    {
        // The inner scope ends the QSettings object, which writes its values to the file before
        // the form's settings read it.
        QSettings written(QString::fromStdString(SettingsPath()), QSettings::IniFormat);
        written.setValue("line/baud", "fast");
        written.setValue("line/framing", "8N1");
        written.setValue("line/flow", "sideways");
    }
    TStartOptions options;
    options.Settings = Settings();
    MakeFormWith(std::move(options));
    EXPECT_TRUE(Form->Comm1->Enabled());
    EXPECT_EQ(Form->Comm1->DeviceName(), "Com1");
    // The two unreadable values fall back to the usual speed and no flow control, and the start
    // goes on without an error stopping the port.
    EXPECT_EQ(LineSettingsText(*Form->Comm1), "57600 8N1");
}

// The port has one key now; a file written before kept --save's port under another, and both
// are read as they were: Remember's port at every start, --save's only with --save.
TEST_F(RememberTest, TheRememberedPortOfAnOlderFileIsTakenAsBefore) {
    PtyTarget remembered, saved;
    struct Case {
        const char* Name;
        // The key decides whose port it is: "line/port" is taken at every start, while "port" is
        // reported by PortForSave and leaves a plain start at Com1.
        std::vector<std::pair<const char*, std::string>> Written;
        std::string EveryStart;  // the port a start without --save opens ("Com1": none taken)
        std::string ForSave;
    } cases[] = {
        {"Remember's, before", {{"line/port", remembered.SlavePath()}}, remembered.SlavePath(), ""},
        {"--save's, before", {{"port", saved.SlavePath()}}, "Com1", saved.SlavePath()},
        {"both, before", {{"line/port", remembered.SlavePath()}, {"port", saved.SlavePath()}}, remembered.SlavePath(),
         saved.SlavePath()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Without this, a key written by the row before would still be in the file and count for
        // this one.
        std::filesystem::remove(SettingsPath());
        {
            QSettings written(QString::fromStdString(SettingsPath()), QSettings::IniFormat);
            for (const auto& [key, value] : c.Written) written.setValue(QString::fromLatin1(key), QString::fromStdString(value));
        }
        TStartOptions options;
        options.Settings = Settings();
        // Asked before the options are moved into the form.
        EXPECT_EQ(options.Settings->PortForSave(), c.ForSave);
        MakeFormWith(std::move(options));
        EXPECT_EQ(Form->Comm1->DeviceName(), c.EveryStart);
        EXPECT_TRUE(Form->Comm1->Enabled());
    }

    // Written again, the port has the one key, and whose it is stays as it was.
    std::filesystem::remove(SettingsPath());
    {
        TSettings settings(SettingsPath());
        // The second argument tells whose port it is: false for --save, true for every start. The
        // file is then loaded by a new object, so the distinction has to survive on disk.
        settings.SetPort(saved.SlavePath(), false);
        ASSERT_TRUE(settings.Save());
    }
    {
        TSettings settings(SettingsPath());
        EXPECT_EQ(settings.PortForSave(), saved.SlavePath());
        EXPECT_EQ(settings.PortForEveryStart(), "");
        settings.SetPort(remembered.SlavePath(), true);
        // Saving the same path for --save must not take it away from every start, so
        // PortForEveryStart keeps it and PortForSave stays empty.
        settings.SetPort(remembered.SlavePath(), false);  // --save given the remembered port
        EXPECT_EQ(settings.PortForEveryStart(), remembered.SlavePath());
        EXPECT_EQ(settings.PortForSave(), "");
        ASSERT_TRUE(settings.Save());
    }
    QSettings written(QString::fromStdString(SettingsPath()), QSettings::IniFormat);
    EXPECT_FALSE(written.contains("port"));
    EXPECT_EQ(written.value("line/port").toString().toStdString(), remembered.SlavePath());
}

class StartOfferTest : public ConsoleTest {
protected:
    void TearDown() override {
        // PortListing is static and outlasts the test, while the lambdas set in the test refer to
        // its locals, which are gone by now. An empty listing replaces them before the base class
        // tears down the rest.
        TPortMenu::PortListing = [] { return std::vector<device::PortInfo>{}; };
        ConsoleTest::TearDown();
    }
};

TEST_F(StartOfferTest, AStartWithNoPortThereOffersThePortsFound) {
    PtyTarget other;
    const device::PortInfo found{"/dev/serial/by-id/usb-Board_SN42-if00", other.SlavePath(), "", "", "SN42", "Board"};
    TPortMenu::PortListing = [&] { return std::vector<device::PortInfo>{found}; };
    struct Case {
        const char* Name;
        std::string Com1;           // what Com1 leads to (an unmapped Com1 falls back to a ttyS
                                    // port, which the machine may have)
        std::optional<std::string> Answer;
        bool Offered;
        std::string OpenedName;     // empty: none opened
    } cases[] = {
        {"Com1 mapped to nothing: the port picked", "/nonexistent/flashmon-gone", device::FormatPort(found), true,
         found.Name},
        {"Com1 mapped to nothing: a path typed", "/nonexistent/flashmon-gone", other.SlavePath(), true, other.SlavePath()},
        {"the offer cancelled", "/nonexistent/flashmon-gone", std::nullopt, true, ""},
        {"Com1 there: nothing offered", "pty", std::nullopt, false, "Com1"},
    };
    // The stable name leads to the pty, as a udev link would.
    const std::string byId = (Map->Folder() / "by-id").string();
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The old form is closed before Com1 is mapped anew, so it cannot act on the new mapping.
        Form.reset();
        Map->MapCom(1, c.Com1 == "pty" ? Target->SlavePath() : c.Com1);
        Dialogs.Log.clear();
        Dialogs.NextAnswers.clear();
        // Queued for the row without an offer too, where it goes unused and is cleared at the next
        // turn. An empty answer stands for cancelling.
        Dialogs.NextAnswers.push_back(c.Answer);
        // The listed name does not have to exist on this machine, so this row puts a link of its
        // own in its place. The listing and the answer both change, because the answer has to
        // match the text of the entry offered.
        if (c.OpenedName == found.Name) {
            // The name the list gives is opened as it is: make it lead to the pty.
            std::filesystem::remove(byId);
            std::filesystem::create_symlink(other.SlavePath(), byId);
            TPortMenu::PortListing = [&] {
                device::PortInfo p = found;
                p.Name = byId;
                return std::vector<device::PortInfo>{p};
            };
            Dialogs.NextAnswers = {device::FormatPort({byId, other.SlavePath(), "", "", "SN42", "Board"})};
        } else {
            TPortMenu::PortListing = [&] { return std::vector<device::PortInfo>{found}; };
        }
        MakeForm();
        // Lets the event loop run, so that an offer made after the form is built is seen as well,
        // also in the row that expects none.
        QTest::qWait(50);
        const bool offered = std::find(Dialogs.Log.begin(), Dialogs.Log.end(), "ask:Choose the port") != Dialogs.Log.end();
        EXPECT_EQ(offered, c.Offered) << ::testing::PrintToString(Dialogs.Log);
        if (c.Offered) {
            // One port was found, so one entry is offered, whatever the answer is.
            ASSERT_EQ(Dialogs.AskItems.size(), 1u);
            EXPECT_NE(Dialogs.AskItems[0].find("serial=SN42"), std::string::npos);
        }
        const std::string opened = c.OpenedName == found.Name ? byId : c.OpenedName;
        if (opened.empty()) {
            EXPECT_FALSE(Form->Comm1->Enabled());
            // After a cancelled offer the form stays with Com1 and waits for it, rather than
            // taking the port it found.
            EXPECT_TRUE(Form->WaitingForDevice());
            EXPECT_EQ(Form->Comm1->DeviceName(), "Com1");
        } else {
            EXPECT_TRUE(Form->Comm1->Enabled());
            EXPECT_EQ(Form->Comm1->DeviceName(), opened);
        }
    }
}

TEST_F(StartOfferTest, APortGivenIsNotSecondGuessed) {
    // A port is there to be offered, so the missing question below comes from the port having been
    // given and not from an empty list.
    TPortMenu::PortListing = [] { return std::vector<device::PortInfo>{{"/dev/ttyUSB7", "/dev/ttyUSB7", "", "", "", ""}}; };
    Dialogs.Log.clear();
    TStartOptions options;
    options.Port = "/nonexistent/flashmon-given";
    Form.reset();
    Form = std::make_unique<ProbeForm>(Dialogs, std::move(options), Services);
    QTest::qWait(50);
    // The failed open gives a beep and nothing else. Comparing the whole log rules out a question
    // or an error box.
    EXPECT_EQ(Dialogs.Log, std::vector<std::string>{"beep"});
    EXPECT_TRUE(Form->WaitingForDevice());
}

}  // namespace
}  // namespace flashmon::test
