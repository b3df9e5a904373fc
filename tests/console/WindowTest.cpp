// Start-up, the buttons, closing, and errors that leave a handler.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

using WindowTest = ConsoleTest;

// The fixture has built the form by now. An empty dialog log means the port opened without the
// beep or the error box that a failed start leaves there.
TEST_F(WindowTest, StartsConnectedWithItsDesign) {
    EXPECT_EQ(Form->Status(), "Connected, Press reset key");
    EXPECT_TRUE(Dialogs.Log.empty());
    EXPECT_TRUE(Form->Comm1->Enabled());
    EXPECT_EQ(Form->windowTitle(), "Monitoring: os.hex.tmp");
    EXPECT_EQ(Form->Dialogue().HexFileName, "os.hex.tmp");
    EXPECT_FALSE(Form->Dialogue().Downloading);
    // Comm1 from its stored settings.
    EXPECT_EQ(Form->Comm1->DeviceName(), "Com1");
    EXPECT_EQ(Form->Comm1->BaudRate(), TBaudRate::br57600);
    EXPECT_EQ(Form->Comm1->MonitorEvents(), TCommEventTypes({TCommEventType::evRxChar}));
    // The designed client area, with the menu bar above it and the status bar below; fixed
    // size, no maximise, the console takes the keys.
    EXPECT_EQ(Form->Client->size(), QSize(650, 497));
    EXPECT_EQ(Form->Connect->geometry(), QRect(144, 16, 105, 49));
    EXPECT_EQ(Form->Client->y(), Form->MenuBar->height());
    // The bars and the client area stack without a gap, so the top of the status bar is the top of
    // the client area plus its designed height of 497.
    EXPECT_EQ(Form->StatusBar->y(), Form->Client->y() + 497);
    // QRect::bottom() is top + height - 1, so one is added to get the window height.
    EXPECT_EQ(Form->size(), QSize(650, Form->StatusBar->geometry().bottom() + 1));
    EXPECT_EQ(Form->minimumSize(), Form->maximumSize());
    EXPECT_FALSE(Form->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(Form->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    // Focus arrives through the event loop after the window is shown, so the check polls for up to
    // two seconds.
    EXPECT_TRUE(SpinUntil([&] { return QApplication::focusWidget() == Form->RxMemo; }, 2s));
}

// Both labels get 300 characters, text that would want more than the 650 pixels of the window if
// the layout followed it.
TEST_F(WindowTest, TheStatusBarNeverWidensTheWindow) {
    Form->show();
    Form->Transfer->Status->setText(QString(300, QLatin1Char('x')));
    Form->PortMenu->PortStatus->setText(QString(300, QLatin1Char('y')));
    QApplication::processEvents();
    // Forces any layout work still outstanding, so the sizes below are those the long texts lead
    // to and not the ones from before.
    Form->layout()->activate();
    EXPECT_EQ(Form->width(), 650);
    EXPECT_EQ(Form->Client->size(), QSize(650, 497));
}

TEST_F(WindowTest, StartsWithoutDeviceAndStillWorks) {
    // The old map has to go first. A plain assignment would build the new map and then destroy the
    // old one, whose clean-up puts the environment back and would undo the new setting.
    Map.reset();
    Map = std::make_unique<TempDeviceMap>("/nonexistent/flashmon-no-such-device");
    // Drops whatever the fixture's own form logged, so the log compared below belongs to the
    // second form alone.
    Dialogs.Log.clear();
    MakeForm();
    EXPECT_EQ(Form->Status(), "Error: could not connect");
    EXPECT_EQ(Dialogs.Log, std::vector<std::string>{"beep"});
    EXPECT_FALSE(Form->Comm1->Enabled());
    EXPECT_TRUE(Form->isVisible());
    // The button does not depend on an open port: the download state is entered and the button
    // goes grey just as it does with a device.
    QTest::mouseClick(Form->Connect, Qt::LeftButton);
    EXPECT_TRUE(Form->Dialogue().Downloading);
    EXPECT_FALSE(Form->Connect->isEnabled());
}

TEST_F(WindowTest, StartDisablesItselfAndStartsADownload) {
    // Non-zero counts are planted first, so the zeros checked below prove that the click resets
    // them.
    Form->Dialogue().OkayCount = 3;
    Form->Dialogue().EraseCount = 5;
    QTest::mouseClick(Form->Connect, Qt::LeftButton);
    EXPECT_FALSE(Form->Connect->isEnabled());
    EXPECT_TRUE(Form->Dialogue().Downloading);
    EXPECT_EQ(Form->Dialogue().OkayCount, 0);
    EXPECT_EQ(Form->Dialogue().EraseCount, 0);
    EXPECT_EQ(Form->Status(), "Connected, Press reset key");
    EXPECT_EQ(Target->TakeAll(), "");  // nothing goes to the target
}

TEST_F(WindowTest, FileOpenSetsTheFileAndTheCaption) {
    // A cancelled dialog must leave both the file name and the caption as they were at start-up.
    Dialogs.NextOpenResult = std::nullopt;  // cancelled
    QTest::mouseClick(Form->Fopen, Qt::LeftButton);
    // The design's two entries first, in their order, then S-record images.
    EXPECT_EQ(Dialogs.OpenFilter,
              "HEX Files(*.hex)|*.hex|All Files(*.*)|*.*|"
              "S-record Files(*.srec;*.s19;*.s28;*.s37;*.mot)|*.srec;*.s19;*.s28;*.s37;*.mot");
    EXPECT_EQ(Dialogs.OpenInitialDir, ".");
    EXPECT_EQ(Form->Dialogue().HexFileName, "os.hex.tmp");
    EXPECT_EQ(Form->windowTitle(), "Monitoring: os.hex.tmp");

    Dialogs.NextOpenResult = "/home/dev/images/board.hex";
    QTest::mouseClick(Form->Fopen, Qt::LeftButton);
    // The full path is kept for loading, while the caption shows only its last part:
    // /home/dev/images/board.hex becomes board.hex.
    EXPECT_EQ(Form->Dialogue().HexFileName, "/home/dev/images/board.hex");
    EXPECT_EQ(Form->windowTitle(), "Monitoring: board.hex");
}

// The pty is free again: another port opens it.
bool ComOneOpensAgain() {
    // An open that fails shows up here as Enabled() being false. The port object is local, so the
    // form made after a successful probe can open Com1 again.
    TComm other(nullptr);
    other.SetDeviceName("Com1");
    other.Open();
    return other.Enabled();
}

TEST_F(WindowTest, QuitAndTheCloseBoxCloseThePort) {
    // Shows that the probe can fail while the port is held, which gives the later successes their
    // meaning.
    EXPECT_FALSE(ComOneOpensAgain());  // held by the window
    QTest::mouseClick(Form->Quit, Qt::LeftButton);
    EXPECT_FALSE(Form->Comm1->Enabled());
    EXPECT_FALSE(Form->isVisible());
    EXPECT_TRUE(ComOneOpensAgain());

    MakeForm();
    ASSERT_TRUE(Form->Comm1->Enabled());
    Form->close();  // the close box
    EXPECT_FALSE(Form->Comm1->Enabled());
    EXPECT_TRUE(ComOneOpensAgain());
}

TEST_F(WindowTest, AnOpenThatRaisesIsShownAndTheWindowIsBuilt) {
    // The device opens but refuses its settings, so the open raises, unlike a missing device,
    // which ends in a beep and a status text.
    Services.RefuseSetCommState = true;
    Dialogs.Log.clear();
    MakeForm();
    EXPECT_EQ(Dialogs.Log, std::vector<std::string>{
                               "error:Monitoring Program|Error updating DataControlBlock (Error: 87)"});
    // Start-up stopped at the exception: the status is not the connected text and no file name has
    // been set, yet the window is there.
    EXPECT_EQ(Form->Status(), "Select port and Press 'Connect' button");
    EXPECT_EQ(Form->Dialogue().HexFileName, "");
    EXPECT_TRUE(Form->isVisible());
}

TEST_F(WindowTest, AnErrorInAHandOverIsShownAndTheProgramGoesOn) {
    ApplicationDialogs.Log.clear();
    bool thrown = false;
    // Replaces the form's handler, so it has to call Comm1RxChar and add to Consumed itself. The
    // first call throws before either, which leaves the "x" unread in the queue.
    Form->Comm1->OnRxChar = [&](TObject* Sender, DWORD Count) {
        if (!thrown) {
            thrown = true;
            throw Exception("boom");
        }
        Form->Comm1RxChar(Sender, Count);
        Consumed += Count;
    };
    Target->Send("x");
    ASSERT_TRUE(SpinUntil([&] { return !ApplicationDialogs.Log.empty(); }));
    // The box adds a full stop to "boom". The texts in this file that end in a closing bracket are
    // shown without one.
    EXPECT_EQ(ApplicationDialogs.Log, std::vector<std::string>{"error:Monitoring Program|boom."});
    // The worker was released: later lines still arrive (with the byte left in the queue).
    Receive("yz\r");
    EXPECT_EQ(MemoLines().back(), "xyz");
}

// sendEvent runs the handler directly, so the exception has to be caught in the application's
// event dispatch; if it came out of sendEvent, the test itself would fail. No form is needed.
TEST(ApplicationTest, AnErrorLeavingAnyEventHandlerIsShown) {
    struct Throwing : QObject {
        bool event(QEvent*) override { throw Exception("Handler failed (Error: -1)"); }
    } object;
    ApplicationDialogs.Log.clear();
    // sendEvent does not take ownership of the event, so it may live on the stack.
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&object, &event);
    EXPECT_EQ(ApplicationDialogs.Log,
              std::vector<std::string>{"error:Monitoring Program|Handler failed (Error: -1)"});
    EXPECT_EQ(QCoreApplication::applicationName(), "Monitoring Program");
}

}  // namespace
}  // namespace flashmon::test
