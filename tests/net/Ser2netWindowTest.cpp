// The whole program against the simulated board behind a real ser2net: the real window TForm1,
// offscreen, finds Com1 in the device map as a file holding the network port's URL, and flashes
// the board through RFC 2217 and through raw TCP as through a local port.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "BoardWindow.h"
#include "Ser2net.h"

using namespace boardsim::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using flashmon::test::SpinUntil;

class BoardBehindSer2net : public flashmon::test::BoardWindow {
protected:
    // Starts the board and ser2net exporting its line, maps Com1 to the URL urlOf picks, and
    // opens the window in a working folder holding `image` as os.hex.tmp.
    void Start(const std::string& image, const std::function<std::string(const flashmon::test::Ser2net&)>& urlOf,
               std::vector<std::string> boardArgs = {}) {
        ASSERT_TRUE(flashmon::test::Ser2netInstalled()) << "ser2net is missing: scripts/deps.sh installs it";
        boardArgs.insert(boardArgs.begin(), {"--erase-ms", "0"});
        StartBoard(boardArgs);
        ASSERT_FALSE(HasFatalFailure());
        char line[4096] = {};
        ASSERT_GT(::readlink(Board.link().c_str(), line, sizeof line - 1), 0);
        Line = line;
        Server = std::make_unique<flashmon::test::Ser2net>(Line, "9600e72", "57600n81");
        Server->Start();
        ASSERT_FALSE(HasFatalFailure());
        fs::remove(Board.link());
        std::ofstream(Board.link()) << urlOf(*Server) << "\n";
        OpenWindow(image);
    }

    void TearDown() override {
        Form.reset();
        Server.reset();
        BoardWindow::TearDown();
    }

    std::string Line;
    std::unique_ptr<flashmon::test::Ser2net> Server;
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

TEST_F(BoardBehindSer2net, Ser2netKilledMidTransferFailsTheTransfer) {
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
    // Closing the port afterwards neither hangs nor fails.
    const auto t1 = Clock::now();
    Form->Comm1->Close();
    EXPECT_FALSE(Form->Comm1->Enabled());
    EXPECT_LT(Clock::now() - t1, 5s);
}

}  // namespace

int main(int argc, char** argv) { return flashmon::test::RunOffscreen(argc, argv); }
