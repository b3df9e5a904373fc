// The window while the image goes out on a paced line: the event loop keeps running, the port's
// hand-overs too, typed keys stay off the wire, and Quit, Escape or the close box ask whether to
// stop, the transfer going on while the question is open.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>

#include "ConsoleFixture.h"
#include "Thread.h"

namespace flashmon::test {
namespace {

using Clock = std::chrono::steady_clock;

// Each image line is "S1", 20 byte pairs and a line feed: 23 bytes on the wire.
constexpr std::size_t kRecord = 23;

// Where Got and Wanted part, in a few words instead of kilobytes of bytes.
::testing::AssertionResult SameBytes(const std::string& Got, const std::string& Wanted) {
    if (Got == Wanted) return ::testing::AssertionSuccess();
    const auto differ = std::mismatch(Got.begin(), Got.end(), Wanted.begin(), Wanted.end());
    return ::testing::AssertionFailure() << "got " << Got.size() << " bytes, wanted " << Wanted.size()
                                         << ", first different at " << (differ.first - Got.begin());
}

class TransferFaceTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // 57600 8N1.
        Services.MicrosecondsPerByte = 174;
    }

    // An image of Records lines, and what it puts on the wire.
    static std::string Image(int Records, std::string* Wire) {
        std::string image;
        Wire->clear();
        for (int i = 0; i < Records; ++i) {
            const int b = i % 256;
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02X", b);
            image += "S1";
            *Wire += "S1";
            for (int k = 0; k < 20; ++k) {
                image += pair;
                *Wire += static_cast<char>(b);
            }
            image += "\n";
            *Wire += "\r";
        }
        return image;
    }

    // Runs one transfer of Records lines with OnTick called every 10 ms of the event loop while
    // it runs (the tick's number given); returns the wire bytes the image makes.
    std::string TransferTicking(int Records, const std::function<void(int Tick)>& OnTick) {
        std::string wire;
        Form->Dialogue().HexFileName = WriteFile("image.hex", Image(Records, &wire));
        Form->ConnectClick(nullptr);
        Form->Dialogue().EraseCount = 2;
        Form->Dialogue().OkayCount = 1;
        Dialogs.Log.clear();
        QTimer ticker;
        ticker.setInterval(10);
        int tick = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&] { OnTick(++tick); });
        ticker.start();
        Form->SendHexFile();
        Settle();
        ticker.stop();
        return wire;
    }
};

TEST_F(TransferFaceTest, TheWindowRunsItsEventsWhileTheImageGoesOut) {
    std::vector<Clock::time_point> ticks;
    std::vector<std::string> shown;
    bool handOverRan = false;
    bool handOverRanDuringTransfer = false;
    const auto start = Clock::now();
    const std::string wire = TransferTicking(300, [&](int Tick) {
        ticks.push_back(Clock::now());
        shown.push_back(Form->Transfer->Status->text().toStdString());
        if (handOverRan && Form->Transfer->Transferring()) handOverRanDuringTransfer = true;
        // A hand-over (a report of the port's) queued now runs at once: the transfer holds
        // nothing of the window's.
        if (Tick == 2) QueueOnMainThread([&] { handOverRan = true; });
    });
    const auto took = Clock::now() - start;
    EXPECT_TRUE(SameBytes(Target->Collect(wire.size()), wire));
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep", "info:Transfer Compelete"}));

    // 6900 bytes at 5760 a second: over a second, with the window's turn at least ten times a
    // second all along.
    ASSERT_GE(took, std::chrono::milliseconds(1000));
    ASSERT_GE(ticks.size(), 10u);
    EXPECT_LT(ticks.front() - start, std::chrono::milliseconds(100));
    Clock::duration longest{};
    for (std::size_t i = 1; i < ticks.size(); ++i) longest = std::max(longest, ticks[i] - ticks[i - 1]);
    EXPECT_LT(longest, std::chrono::milliseconds(100));

    // The status bar showed the progress, with rate and time left once the pace showed.
    EXPECT_EQ(shown.front().rfind("Sending the image: 0%", 0), 0u) << shown.front();
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& s) {
        return s.find("bytes/s") != std::string::npos && s.find("left") != std::string::npos;
    }));
    EXPECT_EQ(Form->Transfer->Status->text().toStdString(), "");

    EXPECT_TRUE(handOverRanDuringTransfer);
}

TEST_F(TransferFaceTest, KeysAndCommandsDuringATransferAreRefused) {
    std::string status;
    bool portMenuEnabled = true;
    const std::string wire = TransferTicking(100, [&](int Tick) {
        if (Tick == 3) {
            QTest::keyClicks(Form->RxMemo, "xy");
            QTest::keyClick(Form->RxMemo, Qt::Key_Return);
            QTest::keyClick(Form->RxMemo, Qt::Key_C, Qt::ControlModifier);
            status = Form->Transfer->Status->text().toStdString();
            portMenuEnabled = Form->PortMenu->Menu->menuAction()->isEnabled();
            Form->Fopen->click();
        }
    });
    // Only the image on the wire, nothing typed inserted in the console.
    EXPECT_TRUE(SameBytes(Target->Collect(wire.size()), wire));
    EXPECT_EQ(Form->RxMemo->toPlainText().toStdString().find('x'), std::string::npos);
    EXPECT_EQ(status, TTransferFace::KeysNotSentText);
    EXPECT_FALSE(portMenuEnabled);
    // A beep a key, File Open refused with one more, and the transfer completed.
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep", "beep", "beep", "beep", "beep", "beep",
                                                      "info:Transfer Compelete"}));

    // Afterwards keys go to the board again, Escape among them.
    EXPECT_TRUE(Form->PortMenu->Menu->menuAction()->isEnabled());
    QTest::keyClicks(Form->RxMemo, "z");
    QTest::keyClick(Form->RxMemo, Qt::Key_Escape);
    EXPECT_EQ(Target->Collect(2), "z\x1b");
}

// Quit, the close box and Escape during a transfer ask; the transfer goes on while the question
// is open. Stop ends it at the end of the line under way; Quit and the close box then close the
// window, Escape leaves it open and says that the board holds a partial image. Continue lets the
// transfer complete.
TEST_F(TransferFaceTest, StoppingATransferAsksFirst) {
    const std::string question = std::string("ask:") + TTransferFace::StopTransferQuestion + "|&Stop|&Continue";
    const std::string stoppedBox =
        "info:Transfer stopped. The board holds a partial image: reset the board to send the whole image again.";
    struct Case {
        const char* Name;
        std::function<void(TForm1&)> Ask;
        bool Stop;
        bool Closes;
    } cases[] = {
        {"Quit, Stop", [](TForm1& F) { F.Quit->click(); }, true, true},
        {"the close box, Stop", [](TForm1& F) { F.close(); }, true, true},
        {"Escape, Stop", [](TForm1& F) { QTest::keyClick(F.RxMemo, Qt::Key_Escape); }, true, false},
        {"Quit, Continue", [](TForm1& F) { F.Quit->click(); }, false, false},
        {"Escape, Continue", [](TForm1& F) { QTest::keyClick(F.RxMemo, Qt::Key_Escape); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        MakeForm();
        ASSERT_FALSE(HasFatalFailure());
        Target->TakeAll();
        std::size_t asked = 0;
        std::size_t answered = 0;
        const std::size_t before = Services.Written;
        const std::string wire = TransferTicking(300, [&](int Tick) {
            if (Tick == 3) {
                c.Ask(*Form);
                asked = Services.Written - before;
            }
            // Answered a while later, the transfer going on meanwhile.
            if (Tick == 8 && Dialogs.PendingAnswer) {
                answered = Services.Written - before;
                Dialogs.Answer(c.Stop);
            }
        });
        ASSERT_GT(asked, 0u);
        EXPECT_GT(answered, asked) << "the transfer waited for the answer";
        ASSERT_FALSE(Dialogs.Log.empty());
        EXPECT_EQ(Dialogs.Log.front(), question);
        if (c.Stop) {
            // Whole lines only: the one under way at the answer, none after it. (The count of
            // bytes written lags a byte behind the transfer's thread: the next line may have
            // begun as the answer came.)
            const std::size_t lines = (answered + kRecord - 1) / kRecord;
            const std::string got = Target->Collect(lines * kRecord);
            // (A pseudo-terminal cannot say what its far end has not read yet, so closing it at
            // once may drop the last bytes there; a serial port's driver is waited for.)
            if (!c.Closes) {
                EXPECT_EQ(got.size() % kRecord, 0u) << got.size();
            }
            EXPECT_LE(got.size(), (lines + 1) * kRecord);
            EXPECT_TRUE(SameBytes(got, wire.substr(0, got.size())));
            EXPECT_LT(got.size(), wire.size());
            // The download stays under way, as after other transfer errors.
            EXPECT_TRUE(Form->Dialogue().Downloading);
            EXPECT_EQ(Dialogs.Log, (c.Closes ? std::vector<std::string>{question}
                                             : std::vector<std::string>{question, stoppedBox}));
        } else {
            EXPECT_TRUE(SameBytes(Target->Collect(wire.size()), wire));
            EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{question, "beep", "info:Transfer Compelete"}));
        }
        if (c.Closes) {
            EXPECT_TRUE(SpinUntil([&] { return !Form->isVisible(); }));
            EXPECT_FALSE(Form->Comm1->Enabled());
        } else {
            QTest::qWait(50);
            EXPECT_TRUE(Form->isVisible());
            EXPECT_TRUE(Form->Comm1->Enabled());
        }
    }
}

// A question still open when the transfer ends is withdrawn, and a later answer changes nothing.
TEST_F(TransferFaceTest, AQuestionOpenWhenTheTransferEndsIsWithdrawn) {
    const std::string wire = TransferTicking(40, [&](int Tick) {
        if (Tick == 2) Form->Quit->click();
    });
    EXPECT_TRUE(SameBytes(Target->Collect(wire.size()), wire));
    EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{std::string("ask:") + TTransferFace::StopTransferQuestion +
                                                         "|&Stop|&Continue",
                                                     "beep", "withdrawn", "info:Transfer Compelete"}));
    EXPECT_FALSE(Dialogs.Answer(true));
    QTest::qWait(50);
    EXPECT_TRUE(Form->isVisible());
    // Outside a transfer Quit closes as before, without asking.
    Dialogs.Log.clear();
    Form->Quit->click();
    EXPECT_TRUE(Dialogs.Log.empty());
    EXPECT_FALSE(Form->isVisible());
}

TEST(TransferStatusText, SaysPercentRateAndTimeLeft) {
    struct Case {
        std::int64_t Sent, Total;
        double Seconds;
        const char* Text;
    } cases[] = {
        {0, 6900, 0.0, "Sending the image: 0%"},
        // The first quarter second fills buffers: no rate from it.
        {3000, 6900, 0.2, "Sending the image: 43%"},
        {5760, 11520, 1.0, "Sending the image: 50%, 5760 bytes/s, 0:01 left"},
        {57600, 262400 * 2, 10.0, "Sending the image: 10%, 5760 bytes/s, 1:21 left"},
        {6900, 6900, 1.2, "Sending the image: 100%, 5750 bytes/s, 0:00 left"},
        {0, 0, 1.0, "Sending the image: 100%"},
    };
    for (const Case& c : cases) EXPECT_EQ(TransferStatusText(c.Sent, c.Total, c.Seconds), c.Text);
}

}  // namespace
}  // namespace flashmon::test
