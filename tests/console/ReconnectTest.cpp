// The board's device going away and coming back while the window runs: Com1 is mapped through
// a symlink the test controls; closing the pty is the unplug, pointing the symlink at a new pty
// the replug.
#include <sys/resource.h>

#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <fstream>

#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

using Clock = std::chrono::steady_clock;

long CpuMicroseconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

std::vector<std::string> FileLines(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class ReconnectTest : public ConsoleTest {
protected:
    // The fixture's window gives way to one that logs, with its reports of a lost device counted.
    void MakeLoggedForm() {
        Form.reset();
        std::string error;
        TStartOptions options;
        options.Log = TSessionLog::Open(LogPath(), false, error);
        ASSERT_TRUE(options.Log) << error;
        Form = std::make_unique<ProbeForm>(Dialogs, std::move(options), Services);
        Form->show();
        Form->Comm1->OnRxChar = [this](TObject* Sender, DWORD Count) {
            Form->Comm1RxChar(Sender, Count);
            Consumed += Count;
        };
        CountLost();
    }
    void CountLost() {
        auto handler = Form->Comm1->OnDeviceLost;
        ASSERT_TRUE(handler) << "the window's design handles a lost device";
        Form->Comm1->OnDeviceLost = [this, handler](TObject* Sender) {
            ++Lost;
            handler(Sender);
        };
    }
    // The board goes away as a pulled adapter does: its node goes with it, so the retries cannot
    // reach the old pty's number once another test's new pty has taken it.
    void UnplugBoard() {
        Map->MapCom(1, (Map->Folder() / "gone").string());
        Target->Unplug();
    }
    // A new board under the same name.
    void Replug() {
        Target = std::make_unique<PtyTarget>();
        Map->MapCom(1, Target->SlavePath());
    }
    bool StatusIs(const char* Text, std::chrono::milliseconds Timeout = 5s) {
        return SpinUntil([&] { return Form->Status() == QString::fromLatin1(Text); }, Timeout);
    }
    std::string LogPath() const { return (Map->Folder() / "board.log").string(); }

    int Lost = 0;
};

TEST_F(ReconnectTest, UnplugThenReplugGoesOnWithoutARestart) {
    MakeLoggedForm();
    ASSERT_EQ(Form->Status(), QStringLiteral("Connected, Press reset key"));
    Form->ConnectClick(nullptr);  // a download under way, part done
    Form->Dialogue().OkayCount = 1;
    Form->Dialogue().EraseCount = 2;
    Receive("before\r");
    Dialogs.Log.clear();

    UnplugBoard();
    ASSERT_TRUE(StatusIs("Disconnected"));
    EXPECT_EQ(Lost, 1);
    EXPECT_FALSE(Form->Comm1->Enabled());
    EXPECT_TRUE(Dialogs.Log.empty()) << "no dialog stands in the way of what comes next";

    // While the device is gone: a few attempts to open it, and next to no processor time.
    const int opensBefore = Services.Opens;
    const long cpuBefore = CpuMicroseconds();
    const auto start = Clock::now();
    QTest::qWait(2000);
    const long wallUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const long cpuUs = CpuMicroseconds() - cpuBefore;
    const int opens = Services.Opens - opensBefore;
    EXPECT_LT(cpuUs, wallUs / 20) << "processor time while the device is gone, of " << wallUs << " us";
    EXPECT_GE(opens, 2);
    EXPECT_LE(opens, wallUs / (TForm1::ReconnectIntervalMs * 1000) + 1) << "opened more often than every half second";
    EXPECT_EQ(Lost, 1);
    EXPECT_EQ(Form->Status(), QStringLiteral("Disconnected"));

    // A key typed now is not lost without a word.
    QTest::keyClick(Form->RxMemo, 'a');
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep"}));
    EXPECT_EQ(Form->Status(), QStringLiteral("Disconnected: key not sent"));

    Replug();
    ASSERT_TRUE(StatusIs("Connected, Press reset key", 3s));
    EXPECT_TRUE(Form->Comm1->Enabled());
    EXPECT_EQ(Form->lblMessage->toolTip(), QString());
    // The download goes on where it was.
    EXPECT_TRUE(Form->Dialogue().Downloading);
    EXPECT_FALSE(Form->Connect->isEnabled());
    EXPECT_EQ(Form->Dialogue().OkayCount, 1);
    EXPECT_EQ(Form->Dialogue().EraseCount, 2);
    // Keys and lines flow again.
    QTest::keyClick(Form->RxMemo, 'b');
    EXPECT_EQ(Target->Collect(1), "b");
    Receive("after\r");
    EXPECT_EQ(MemoLines().back(), "after");
    EXPECT_EQ(Form->Processed, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(Lost, 1);
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep"}));

    EXPECT_EQ(FileLines(LogPath()), (std::vector<std::string>{
                                        "[flashmon] connected to Com1",
                                        "before",
                                        "[flashmon] disconnected: Com1 has gone away",
                                        "[flashmon] reconnected to Com1",
                                        "after",
                                    }));

    // And a second time, the same way.
    UnplugBoard();
    ASSERT_TRUE(StatusIs("Disconnected"));
    Replug();
    ASSERT_TRUE(StatusIs("Connected, Press reset key", 3s));
    Receive("again\r");
    EXPECT_EQ(Lost, 2);
}

TEST_F(ReconnectTest, ADeviceMissingAtStartUpIsWaitedFor) {
    Form.reset();
    Target.reset();
    Map->MapCom(1, (Map->Folder() / "not-yet").string());
    Dialogs.Log.clear();
    MakeLoggedForm();
    EXPECT_EQ(Form->Status(), QStringLiteral("Error: could not connect"));
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep"}));
    QTest::qWait(1200);
    EXPECT_EQ(Form->Status(), QStringLiteral("Error: could not connect"));
    EXPECT_FALSE(Form->lblMessage->toolTip().isEmpty()) << "the reason stays on show";
    QTest::keyClick(Form->RxMemo, 'x');  // a beep; the status keeps saying why
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep", "beep"}));
    EXPECT_EQ(Form->Status(), QStringLiteral("Error: could not connect"));

    Replug();
    ASSERT_TRUE(StatusIs("Connected, Press reset key", 3s));
    EXPECT_EQ(Form->lblMessage->toolTip(), QString());
    QTest::keyClick(Form->RxMemo, 'y');
    EXPECT_EQ(Target->Collect(1), "y");
    Receive("hello\r");
    EXPECT_EQ(MemoLines().back(), "hello");
    const std::vector<std::string> lines = FileLines(LogPath());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("[flashmon] could not connect: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "[flashmon] connected to Com1");
    EXPECT_EQ(lines[2], "hello");
    EXPECT_EQ(Lost, 0);
}

// The board goes away in the middle of an image transfer (which runs on a thread of its own):
// the transfer fails as any failed write makes it fail, then the
// window shows the device gone, and the download stays under way for when it is back.
TEST_F(ReconnectTest, ATransferRunningAtTheUnplugFails) {
    MakeLoggedForm();
    std::string image;
    for (int i = 0; i < 4000; ++i) image += "S1130000000102030405060708090A0B0C0D0E0F10\n";
    Form->Dialogue().HexFileName = WriteFile("image.hex", image);
    Form->ConnectClick(nullptr);
    Form->Dialogue().OkayCount = 1;
    Dialogs.Log.clear();
    Target->UnplugAfter(1000);  // the board vanishes once part of the image has come
    Target->Send("Now\r");
    ASSERT_TRUE(StatusIs("Disconnected", 20s));
    // The transfer's own ending may come a moment after the port's report of the loss.
    Settle();
    ASSERT_EQ(Dialogs.Log.size(), 1u) << ::testing::PrintToString(Dialogs.Log);
    EXPECT_EQ(Dialogs.Log[0].rfind("info:Transfer Error(", 0), 0u) << Dialogs.Log[0];
    EXPECT_EQ(Lost, 1);
    EXPECT_TRUE(Form->Dialogue().Downloading);
    EXPECT_FALSE(Form->Connect->isEnabled());

    Replug();
    ASSERT_TRUE(StatusIs("Connected, Press reset key", 3s));
    Receive("Now\r");  // the loader asks again: the whole image goes out
    const std::string wire = Target->Take(4000 * 23, 20000);  // "S1", 20 bytes, CR a line
    Settle();
    EXPECT_EQ(wire.size(), 4000u * 23u);
    EXPECT_EQ(Dialogs.Log.back(), "info:Transfer Compelete");
    EXPECT_FALSE(Form->Dialogue().Downloading);
    const std::vector<std::string> lines = FileLines(LogPath());
    const std::vector<std::string> marks = {"[flashmon] disconnected: Com1 has gone away",
                                            "[flashmon] reconnected to Com1",
                                            "[flashmon] transfer ended: Transfer Compelete"};
    for (const std::string& mark : marks)
        EXPECT_NE(std::find(lines.begin(), lines.end(), mark), lines.end()) << mark;
}

}  // namespace
}  // namespace flashmon::test
