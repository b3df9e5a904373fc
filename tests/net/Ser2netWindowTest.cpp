// The whole program against the simulated board behind a real ser2net: the real window TForm1,
// offscreen, finds Com1 in the device map as a file holding the network port's URL, and flashes
// the board through RFC 2217 and through raw TCP as through a local port.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "Application.h"
#include "SessionLog.h"
#include "StartOptions.h"
#include "BoardsimProcess.h"
#include "Monu.h"
#include "RecordingDialogs.h"
#include "TempDeviceMap.h"
#include "Ser2net.h"

using namespace boardsim::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using flashmon::test::RecordingDialogs;
using flashmon::test::SpinUntil;

RecordingDialogs ApplicationDialogs;

class BoardBehindSer2net : public ::testing::Test {
protected:
    // Starts the board and ser2net exporting its line, maps Com1 to the URL urlOf picks, and
    // opens the window in a working folder holding `image` as os.hex.tmp.
    void Start(const std::string& image, const std::function<std::string(const flashmon::test::Ser2net&)>& urlOf,
               std::vector<std::string> boardArgs = {}) {
        ASSERT_TRUE(flashmon::test::Ser2netInstalled()) << "ser2net is missing: scripts/deps.sh installs it";
        flashmon::RxLine.clear();
        boardArgs.insert(boardArgs.begin(), {"--erase-ms", "0"});
        Board.start(boardArgs, 20s);
        ASSERT_FALSE(HasFatalFailure());
        char line[4096] = {};
        ASSERT_GT(::readlink(Board.link().c_str(), line, sizeof line - 1), 0);
        Line = line;
        Server = std::make_unique<flashmon::test::Ser2net>(Line, "9600e72", "57600n81");
        Server->Start();
        ASSERT_FALSE(HasFatalFailure());
        fs::remove(Board.link());
        std::ofstream(Board.link()) << urlOf(*Server) << "\n";
        Config.emplace("XDG_CONFIG_HOME", Board.dir());
        oldCwd = fs::current_path();
        fs::current_path(Board.dir());
        fs::copy_file(samplePath(image + ".srec"), "os.hex.tmp");
        flashmon::TStartOptions options;
        std::string error;
        options.Log = flashmon::TSessionLog::Open(LogPath(), false, error);
        ASSERT_TRUE(options.Log) << error;
        Form = std::make_unique<flashmon::TForm1>(Dialogs, std::move(options));
        Form->show();
        ASSERT_EQ(Form->Status().toStdString(), "Connected, Press reset key") << Form->lblMessage->toolTip().toStdString();
    }

    void TearDown() override {
        Form.reset();
        Server.reset();
        if (!oldCwd.empty()) fs::current_path(oldCwd);
        Config.reset();
        flashmon::RxLine.clear();
    }

    // The window's session log: its own marked lines tell what it did when.
    std::string LogPath() const { return Board.dir() + "/session.log"; }
    std::vector<std::string> LogEvents() const {
        std::vector<std::string> events;
        std::ifstream in(LogPath());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("[flashmon] ", 0) == 0) events.push_back(line.substr(11));
        return events;
    }

    bool MemoHas(const std::string& Wanted) const {
        for (QTextBlock b = Form->RxMemo->document()->begin(); b.isValid(); b = b.next())
            if (b.text().toStdString() == Wanted) return true;
        return false;
    }
    void FlashByteForByte(const std::string& image, std::size_t size) {
        QTest::mouseClick(Form->Connect, Qt::LeftButton);
        ASSERT_TRUE(Form->Downloading);
        ASSERT_TRUE(SpinUntil([&] { return Dialogs.Has("info:Transfer Compelete"); }, 240s)) << Dialogs.Log.size();
        EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep", "info:Transfer Compelete"}));
        ASSERT_TRUE(SpinUntil([&] { return MemoHas("Program complete: " + std::to_string(size) + " bytes"); }, 20s));
        EXPECT_TRUE(readFile(Board.output()) == readFile(samplePath(image + ".bin")))
            << "the board's flash differs from the image";
    }

    BoardsimProcess Board;
    std::string Line;
    std::unique_ptr<flashmon::test::Ser2net> Server;
    RecordingDialogs Dialogs;
    std::unique_ptr<flashmon::TForm1> Form;
    std::optional<flashmon::test::ScopedEnvironment> Config;  // Com1 found through the board's map
    fs::path oldCwd;
};

TEST_F(BoardBehindSer2net, FlashesThroughRfc2217WithTheLineSetAsTheWindowSetsIt) {
    Start("large", [](const auto& s) { return s.RfcUrl(); });
    // ser2net opened the line as 9600 7E2; the window's settings came over the connection.
    EXPECT_TRUE(SpinUntil([&] { return flashmon::test::LineFormat(Line) == "57600 8N1"; }, 10s))
        << flashmon::test::LineFormat(Line);
    FlashByteForByte("large", 262144);
}

TEST_F(BoardBehindSer2net, FlashesThroughRawTcp) {
    Start("large", [](const auto& s) { return s.RawUrl(); });
    FlashByteForByte("large", 262144);
}

TEST_F(BoardBehindSer2net, Ser2netKilledMidTransferFailsTheTransferAndTheWindowReconnectsWhenItIsBack) {
    // Paced as a real line at 57600 bit/s, the image takes over a minute to send.
    Start("large", [](const auto& s) { return s.RfcUrl(); }, {"--baud", "57600"});
    // The transfer runs in the window's thread; the server dies from another one, mid-way.
    const auto t0 = Clock::now();
    std::thread killer([&] {
        std::this_thread::sleep_for(3s);
        Server->Kill();
    });
    QTest::mouseClick(Form->Connect, Qt::LeftButton);
    const bool ended = SpinUntil([&] {
        return std::any_of(Dialogs.Log.begin(), Dialogs.Log.end(),
                           [](const std::string& e) { return e.rfind("info:Transfer", 0) == 0; });
    }, 120s);
    killer.join();
    ASSERT_TRUE(ended) << "the transfer hung";
    EXPECT_LT(Clock::now() - t0, 30s) << "the transfer went on without the server";
    const std::string last = Dialogs.Log.back();
    const std::vector<std::string> stages{"info:Transfer Error(first Loop)", "info:Transfer Error(second Loop)",
                                          "info:Transfer Error(CR)"};
    EXPECT_NE(std::find(stages.begin(), stages.end(), last), stages.end()) << ::testing::PrintToString(Dialogs.Log);
    EXPECT_TRUE(MemoHas("Now send the image as S-records")) << "the server went before the transfer began";

    // A lost connection is a device gone: the window says so and keeps trying the same URL.
    ASSERT_TRUE(SpinUntil([&] { return Form->Status() == "Disconnected"; }, 10s)) << Form->Status().toStdString();
    EXPECT_TRUE(Form->WaitingForDevice());
    EXPECT_FALSE(Form->Comm1->Enabled());
    // Refused connections while the server is away leave the window waiting, not broken.
    QTest::qWait(3 * flashmon::TForm1::ReconnectIntervalMs);
    EXPECT_EQ(Form->Status().toStdString(), "Disconnected");

    // The image is mended meanwhile (a smaller one: this one is sent whole).
    fs::remove("os.hex.tmp");
    fs::copy_file(samplePath("sample.srec"), "os.hex.tmp");
    Dialogs.Log.clear();

    // The server is back on the same port: the window finds it by itself. (The board's
    // output may follow at once and change the status: the log tells the order.)
    Server->Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(SpinUntil([&] { return Form->Comm1->Enabled(); }, 20s)) << Form->lblMessage->toolTip().toStdString();
    EXPECT_FALSE(Form->WaitingForDevice());
    const std::vector<std::string> events = LogEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"disconnected: Com1 has gone away", "reconnected to Com1"}))
        << ::testing::PrintToString(events);

    // ...and the download goes on as it stood: the loader's complaint about the cut image
    // gets an erase, and its new request the whole image, byte for byte.
    ASSERT_TRUE(SpinUntil([&] { return Dialogs.Has("info:Transfer Compelete"); }, 120s))
        << ::testing::PrintToString(Dialogs.Log) << Form->RxMemo->toPlainText().right(1500).toStdString();
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep", "info:Transfer Compelete"}));
    EXPECT_TRUE(MemoHas("Now send the image again"));
    ASSERT_TRUE(SpinUntil([&] { return MemoHas("Program complete: 16384 bytes"); }, 20s));
    EXPECT_TRUE(readFile(Board.output()) == readFile(samplePath("sample.bin")))
        << "the board's flash differs from the image";

    // Closing the port afterwards neither hangs nor fails.
    const auto t1 = Clock::now();
    Form->Comm1->Close();
    EXPECT_FALSE(Form->Comm1->Enabled());
    EXPECT_LT(Clock::now() - t1, 5s);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    flashmon::TApplication application(argc, argv, ApplicationDialogs);
    application.setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
