// The whole program against a boardsim process: the real window TForm1, offscreen, with its
// dialogs recorded, in a working folder that holds the image as os.hex.tmp, finding the board
// as Com1 through the board's device map. Qt part, header only: the test that includes it has
// tests/boardsim on its include path and defines BOARDSIM_PATH and SAMPLES_DIR there
// (BoardsimProcess.h), and its main returns RunOffscreen.
#pragma once

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application.h"
#include "BoardsimProcess.h"
#include "LineMenu.h"
#include "Monu.h"
#include "PortMenu.h"
#include "Transferring.h"
#include "ViewMenu.h"
#include "RecordingDialogs.h"
#include "StartOptions.h"
#include "TempDeviceMap.h"

namespace flashmon::test {

// The dialogs of the application itself (not of a window).
inline RecordingDialogs ApplicationDialogs;

class BoardWindow : public ::testing::Test {
protected:
    // Starts the board with BoardArgs; it comes up as Com1 in its own device map.
    void StartBoard(std::vector<std::string> BoardArgs) {
        Board.start(std::move(BoardArgs), std::chrono::seconds(20));
    }
    // Opens the window in the board's folder, with Image (a sample) as os.hex.tmp and the given
    // start options, and expects it connected.
    void OpenWindow(const std::string& Image, TStartOptions Options = {}) {
        namespace fs = std::filesystem;
        Config.emplace("XDG_CONFIG_HOME", Board.dir());
        OldCwd = fs::current_path();
        fs::current_path(Board.dir());
        fs::copy_file(boardsim::test::samplePath(Image + ".srec"), "os.hex.tmp");
        Form = std::make_unique<TForm1>(Dialogs, std::move(Options));
        Form->show();
        ASSERT_EQ(Form->Status().toStdString(), "Connected, Press reset key")
            << Form->lblMessage->toolTip().toStdString();
    }
    void Start(std::vector<std::string> BoardArgs, const std::string& Image) {
        StartBoard(std::move(BoardArgs));
        ASSERT_FALSE(HasFatalFailure());
        OpenWindow(Image);
    }

    void TearDown() override {
        Form.reset();
        if (!OldCwd.empty()) std::filesystem::current_path(OldCwd);
        Config.reset();
    }

    std::vector<std::string> MemoLines() const {
        std::vector<std::string> lines;
        for (QTextBlock b = Form->RxMemo->document()->begin(); b.isValid(); b = b.next())
            lines.push_back(b.text().toStdString());
        return lines;
    }
    bool MemoHas(const std::string& Line) const {
        const auto lines = MemoLines();
        return std::find(lines.begin(), lines.end(), Line) != lines.end();
    }
    void PressStart() {
        QTest::mouseClick(Form->Connect, Qt::LeftButton);
        ASSERT_TRUE(Form->Dialogue().Downloading);
    }
    // Presses Start and waits for the whole download: "Transfer Compelete" and nothing else
    // shown, the download ended, the board's report of Size bytes, and its flash equal to the image byte for byte.
    void FlashByteForByte(const std::string& Image, std::size_t Size) {
        using boardsim::test::readFile;
        using boardsim::test::samplePath;
        PressStart();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(SpinUntil([&] { return Dialogs.Has("info:Transfer Compelete"); }, std::chrono::seconds(240)))
            << Dialogs.Log.size();
        EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep", "info:Transfer Compelete"}));
        EXPECT_FALSE(Form->Dialogue().Downloading);
        EXPECT_TRUE(Form->Connect->isEnabled());
        // The board's report follows the transfer; by then the download has ended, so it is
        // only shown.
        ASSERT_TRUE(SpinUntil([&] { return MemoHas("Program complete: " + std::to_string(Size) + " bytes"); },
                              std::chrono::seconds(20)));
        const boardsim::test::Bytes image = readFile(samplePath(Image + ".bin"));
        ASSERT_EQ(image.size(), Size);
        EXPECT_TRUE(readFile(Board.output()) == image) << "the board's flash differs from the image";
    }

    boardsim::test::BoardsimProcess Board;
    RecordingDialogs Dialogs;
    std::unique_ptr<TForm1> Form;
    std::optional<ScopedEnvironment> Config;  // Com1 found through the board's map
    std::filesystem::path OldCwd;
};

// The main of a test program of BoardWindow cases: Qt offscreen, the application's dialogs
// recorded in ApplicationDialogs.
inline int RunOffscreen(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    TApplication application(argc, argv, ApplicationDialogs);
    application.setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}

}  // namespace flashmon::test
