// What the command line asks of the window: another port, an image, the reason a port could
// not be opened, and the session log.
#include <pty.h>
#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <fstream>
#include <regex>
#include <thread>

#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

std::vector<std::string> FileLines(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class StartOptionsTest : public ConsoleTest {
protected:
    // A second window beside the fixture's, made with Options.
    std::unique_ptr<ProbeForm> MakeWith(TStartOptions Options) {
        auto form = std::make_unique<ProbeForm>(Dialogs, std::move(Options), Services);
        form->Comm1->OnRxChar = [this, f = form.get()](TObject* Sender, DWORD Count) {
            f->Comm1RxChar(Sender, Count);
            Consumed += Count;
        };
        return form;
    }
    // The fixture's window gives Com1 up, and one made with Options takes its place.
    void ReplaceWith(TStartOptions Options) {
        Form.reset();
        Form = MakeWith(std::move(Options));
    }
    std::unique_ptr<TSessionLog> OpenLog(bool Timestamps = false) {
        std::string error;
        auto log = TSessionLog::Open(LogPath(), Timestamps, error);
        EXPECT_TRUE(log) << error;
        return log;
    }
    // A burst larger than the pty holds: sent from another thread while the window reads.
    void ReceiveLarge(const std::string& Bytes) {
        const std::uint64_t target = Consumed + Bytes.size();
        std::thread sender([&] { Target->Send(Bytes); });
        const bool done = SpinUntil([&] { return Consumed >= target; }, 60s);
        sender.join();
        ASSERT_TRUE(done) << "consumed " << Consumed << " of " << target;
    }
    std::string LogPath() const { return (Map->Folder() / "board.log").string(); }
};

TEST_F(StartOptionsTest, PortOpensThatDeviceInsteadOfCom1AndKeepsTheTexts) {
    PtyTarget other;
    TStartOptions options;
    options.Port = other.SlavePath();
    auto form = MakeWith(std::move(options));  // Com1 is held by the fixture's window: unused
    ASSERT_TRUE(form->Comm1->Enabled());
    EXPECT_EQ(form->Comm1->DeviceName(), other.SlavePath());
    EXPECT_EQ(form->Status(), QStringLiteral("Connected, Press reset key"));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Monitoring: os.hex.tmp"));
    EXPECT_EQ(form->Dialogue().HexFileName, "os.hex.tmp");
    const std::uint64_t before = Consumed;
    other.Send("from the other port\r");
    ASSERT_TRUE(SpinUntil([&] { return Consumed >= before + 20; }));
    EXPECT_EQ(form->Processed.size(), 0u);
    EXPECT_EQ(form->RxMemo->toPlainText().toStdString(), "\nfrom the other port\n");
}

TEST_F(StartOptionsTest, ImageIsTakenAsFileOpenTakesIt) {
    std::vector<std::string> told;
    TStartOptions options;
    const std::string here = std::filesystem::current_path().string();
    options.Image = "board-image.hex";  // relative: made absolute, as the dialog's choice is
    options.OnImageChosen = [&](const std::string& Path) { told.push_back(Path); };
    ReplaceWith(std::move(options));
    EXPECT_EQ(Form->Dialogue().HexFileName, here + "/board-image.hex");
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Monitoring: board-image.hex"));
    EXPECT_EQ(Form->Status(), QStringLiteral("Connected, Press reset key"));
    Dialogs.NextOpenResult = "/somewhere/else/next.hex";
    Form->FopenClick(nullptr);
    EXPECT_EQ(told, (std::vector<std::string>{here + "/board-image.hex", "/somewhere/else/next.hex"}));
}

TEST_F(StartOptionsTest, AFailedConnectSaysWhyInTheTooltip) {
    // No option: the fixture's window holds Com1, so a second one finds it busy.
    EXPECT_EQ(Form->lblMessage->toolTip(), QString());
    auto second = MakeWith({});
    EXPECT_EQ(second->Status(), QStringLiteral("Error: could not connect"));
    const std::string busy = second->lblMessage->toolTip().toStdString();
    EXPECT_NE(busy.find("Com1 (mapped to " + (Map->Folder() / "flashmon/dosdevices/com1").string() + " -> " +
                        Target->SlavePath() + ") is busy: another program holds it open: PID " +
                        std::to_string(::getpid())),
              std::string::npos)
        << busy;
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep"}));  // the status and the beep as before

    TStartOptions options;
    options.Port = "/dev/flashmon-no-such-port";
    auto missing = MakeWith(std::move(options));
    EXPECT_EQ(missing->Status(), QStringLiteral("Error: could not connect"));
    EXPECT_EQ(missing->lblMessage->toolTip().toStdString(),
              "/dev/flashmon-no-such-port does not exist. Plug the device in, or name the port with --port DEVICE "
              "(flashmon --list-ports shows the serial ports).");

    // A device that opens but is no serial port: said the same way, with no error box, and
    // still said after the retries that follow.
    Dialogs.Log.clear();
    options = {};
    options.Port = "/dev/null";
    auto notSerial = MakeWith(std::move(options));
    const std::string said =
        "/dev/null is not a serial device: it opens, but takes no serial settings. Name a serial port with --port "
        "DEVICE (flashmon --list-ports shows the serial ports).";
    EXPECT_EQ(notSerial->Status(), QStringLiteral("Error: could not connect"));
    EXPECT_EQ(notSerial->lblMessage->toolTip().toStdString(), said);
    EXPECT_FALSE(notSerial->Comm1->Enabled());
    QTest::qWait(3 * TForm1::ReconnectIntervalMs);
    EXPECT_EQ(notSerial->Status(), QStringLiteral("Error: could not connect"));
    EXPECT_EQ(notSerial->lblMessage->toolTip().toStdString(), said);
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep"}));
}

TEST_F(StartOptionsTest, TheLogKeepsEveryLineTheMemoDropped) {
    TStartOptions options;
    options.Log = OpenLog();
    ReplaceWith(std::move(options));
    Form->ConnectClick(nullptr);  // a download under way: lines go to the prompt reactions too
    std::string burst;
    std::vector<std::string> sent;
    for (int i = 0; i < 1203; ++i) {
        sent.push_back("line " + std::to_string(i) + " of the board's output");
        burst += sent.back() + (i % 3 ? "\r\n" : "\r");
    }
    ReceiveLarge(burst);
    EXPECT_LT(MemoLines().size(), 500u);  // the memo cleared on the way
    std::vector<std::string> expected = {"[flashmon] connected to Com1"};
    expected.insert(expected.end(), sent.begin(), sent.end());
    EXPECT_EQ(FileLines(LogPath()), expected);
    // flashmon's own lines never reach the prompt reactions.
    EXPECT_EQ(Form->Processed, sent);
}

TEST_F(StartOptionsTest, TimestampsAndTheTransferAreMarkedInTheLog) {
    TStartOptions options;
    options.Log = OpenLog(true);
    ReplaceWith(std::move(options));
    const std::string image = WriteFile("image.hex", "AB0102\n");
    Form->Dialogue().HexFileName = image;
    Form->ConnectClick(nullptr);
    Receive("Now\r");
    Settle();
    EXPECT_EQ(Target->Collect(4), "AB\x01\x02\r");
    Form->Dialogue().HexFileName = image + ".missing";
    Form->ConnectClick(nullptr);
    Receive("Now\r");
    Settle();
    const std::vector<std::string> lines = FileLines(LogPath());
    const std::vector<std::string> expected = {
        "[flashmon] connected to Com1",
        "Now",
        "[flashmon] transfer started: " + image,
        "[flashmon] transfer ended: Transfer Compelete",
        "Now",
        "[flashmon] transfer started: " + image + ".missing",
        "[flashmon] transfer ended: FILE open Error",
    };
    ASSERT_EQ(lines.size(), expected.size());
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, stamp)) << lines[i];
        EXPECT_EQ(lines[i].substr(m.length()), expected[i]);
    }
    EXPECT_EQ(Form->Processed, (std::vector<std::string>{"Now", "Now"}));
}

}  // namespace
}  // namespace flashmon::test
