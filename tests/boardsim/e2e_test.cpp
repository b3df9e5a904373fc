// The whole program against the simulated board: the real window TForm1 with its real Comm1 on
// the platform's device services, on Qt's offscreen platform with its dialogs recorded, and a
// boardsim process found as Com1 through the device map.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTimer>
#include <QTest>
#include <algorithm>
#include <fstream>

#include "BoardWindow.h"

using namespace boardsim::test;
using namespace std::chrono_literals;

namespace {

using flashmon::test::ApplicationDialogs;
using flashmon::test::SpinUntil;

using EndToEnd = flashmon::test::BoardWindow;

TEST_F(EndToEnd, FlashesA256KiBImageByteForByte) {
    Start({"--erase-ms", "0"}, "large");
    FlashByteForByte("large", 262144);
}

// On a line paced at 57600 the window takes its turn all through the transfer, and the transfer
// still keeps the line busy: at least 0.99 of 5760 bytes a second. (The window's turn comes
// between writes, every 20 ms; a write can wait some tens of ms for room, as the board frees the
// line in steps. Some twenty turns a second on a quiet machine; the bench holds the ten a
// second of a 1 MiB image, and this asks for six, which a loaded machine still gives.)
TEST_F(EndToEnd, TheWindowRunsDuringAPacedTransferWithoutSlowingIt) {
    // Each image line goes out as its two leading characters, a byte a digit pair, and a CR.
    std::size_t wire = 0;
    {
        std::ifstream image(samplePath("paced.srec"));
        for (std::string line; std::getline(image, line);) wire += 2 + (line.size() - 2) / 2 + 1;
    }
    Start({"--erase-ms", "0", "--baud", "57600"}, "paced");
    // The transfer lies between the last tick before it and the first after it.
    int during = 0;
    Clock::time_point before{}, after{};
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        if (Form->Transfer->Transferring())
            ++during;
        else if (during == 0)
            before = now;
        else if (after == Clock::time_point{})
            after = now;
    });
    ticker.start();
    FlashByteForByte("paced", 32768);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(SpinUntil([&] { return after != Clock::time_point{}; }, 2s));
    const double seconds = std::chrono::duration<double>(after - before).count();
    EXPECT_GE(static_cast<double>(wire) / seconds, 0.99 * 5760) << wire << " bytes in " << seconds << " s";
    EXPECT_GE(during, 6 * seconds) << "the window's turns in " << seconds << " s";
}

TEST_F(EndToEnd, GivesUpOnEraseAtTheFourthStartedLineAndStillDownloads) {
    Start({"--erase-ms", "0", "--erase-failures", "3"}, "small");
    PressStart();
    ASSERT_TRUE(SpinUntil([&] { return Dialogs.Has("info:Transfer Compelete"); }, 60s));
    EXPECT_EQ(Dialogs.Log,
              (std::vector<std::string>{"beep", "info:Can not erase!", "beep", "info:Transfer Compelete"}));
    const auto lines = MemoLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.find("started") != std::string::npos; }), 4);
    ASSERT_TRUE(SpinUntil([&] { return MemoHas("Program complete: 1024 bytes"); }, 20s));
    EXPECT_TRUE(readFile(Board.output()) == readFile(samplePath("small.bin")));
}

TEST_F(EndToEnd, ALineThatVanishesMidTransferFailsTheTransferAndThePortClosesCleanly) {
    Start({"--erase-ms", "0", "--vanish-after", "2000"}, "large");
    PressStart();
    ASSERT_TRUE(SpinUntil([&] { return !Dialogs.Log.empty(); }, 120s)) << "the transfer hung";
    ASSERT_EQ(Dialogs.Log.size(), 1u);
    // Which stage it hits depends on the byte that meets the closed line (mostly a digit pair).
    const std::vector<std::string> stages{"info:Transfer Error(first Loop)", "info:Transfer Error(second Loop)",
                                          "info:Transfer Error(CR)"};
    EXPECT_NE(std::find(stages.begin(), stages.end(), Dialogs.Log[0]), stages.end()) << Dialogs.Log[0];
    EXPECT_TRUE(Form->Dialogue().Downloading);
    EXPECT_FALSE(Form->Connect->isEnabled());
    EXPECT_EQ(Board.exitStatus(Clock::now() + 20s), 0);
    // The window goes on, and closing the port neither hangs nor fails.
    QTest::qWait(200);
    const auto t0 = Clock::now();
    Form->Comm1->Close();
    EXPECT_FALSE(Form->Comm1->Enabled());
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(ApplicationDialogs.Log, std::vector<std::string>{});
}

TEST_F(EndToEnd, AnImageOfRecordsTooLongToSendIsRefusedBeforeAByteGoesOut) {
    // objcopy --srec-len=128: the header record on line 1 fits, the data records do not.
    std::ifstream image(samplePath("long_records.srec"));
    std::string header, record;
    ASSERT_TRUE(std::getline(image, header) && std::getline(image, record));
    ASSERT_LE(header.size(), 198u);
    ASSERT_GT(record.size(), 199u);

    Start({"--erase-ms", "0"}, "long_records");
    PressStart();
    ASSERT_TRUE(SpinUntil([&] { return !Dialogs.Log.empty(); }, 60s));
    // Time for the board to complain about anything that reached it.
    QTest::qWait(500);
    ASSERT_EQ(Dialogs.Log.size(), 2u) << ::testing::PrintToString(Dialogs.Log);
    EXPECT_EQ(Dialogs.Log[0], "beep");
    EXPECT_EQ(Dialogs.Log[1].rfind("info:Line 2 of the image file is longer than 198 characters", 0), 0u)
        << Dialogs.Log[1];
    EXPECT_TRUE(Form->Dialogue().Downloading);
    EXPECT_FALSE(Form->Connect->isEnabled());
    EXPECT_TRUE(MemoHas("Now send the image as S-records"));
    const auto lines = MemoLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.rfind("Download error", 0) == 0; }),
              0);
}

TEST_F(EndToEnd, TypedKeysReachTheBoardAndItsEchoComesBackIntoTheMemo) {
    Start({}, "small");
    Form->RxMemo->setFocus();
    ASSERT_TRUE(SpinUntil([&] { return MemoHas("Hit space to enter the vmfltot loader"); }, 20s));
    QTest::keyClicks(Form->RxMemo, "version");
    QTest::keyClick(Form->RxMemo, Qt::Key_Return);
    // The echo and the board's answer arrive as two received lines, one after the other.
    ASSERT_TRUE(SpinUntil([&] { return MemoHas("boardsim 1.0"); }, 20s));
    const auto lines = MemoLines();
    const auto answer = std::find(lines.begin(), lines.end(), "boardsim 1.0");
    ASSERT_NE(answer, lines.begin());
    EXPECT_EQ(*(answer - 1), "version");
    // Ctrl+R typed in the console resets the board.
    const auto banners = [&] {
        const auto l = MemoLines();
        return std::count(l.begin(), l.end(), "boardsim 1.0, a simulated target board");
    };
    const auto before = banners();
    QTest::keyClick(Form->RxMemo, Qt::Key_R, Qt::ControlModifier);
    EXPECT_TRUE(SpinUntil([&] { return banners() > before; }, 20s));
}

}  // namespace

int main(int argc, char** argv) { return flashmon::test::RunOffscreen(argc, argv); }
