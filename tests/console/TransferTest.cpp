// The image transfer: the bytes on the wire, the messages, and the progress bar.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <QApplication>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <fstream>
#include <functional>

#include "ConsoleFixture.h"

namespace flashmon::test {
namespace {

// The image file's stream, whose reads fail from the raw byte number Good on (counted over
// every read of the transfer, the check of the whole file first).
class FailingStream : public TTextFile {
public:
    explicit FailingStream(int Good) : FGood(Good) {}

protected:
    int ReadRawByte() override {
        if (FGood-- <= 0) return ReadFailed;
        return TTextFile::ReadRawByte();
    }

private:
    int FGood;
};

class TransferTest : public ConsoleTest {
protected:
    // Starts a download and runs one transfer of a file holding Content.
    void Transfer(const std::string& Content) {
        Form->Dialogue().HexFileName = WriteFile("image.hex", Content);
        Transfer();
    }
    // The focus is moved off the console first, so that giving it back shows.
    void Transfer() {
        Form->ConnectClick(nullptr);
        Form->Dialogue().EraseCount = 2;
        Form->Dialogue().OkayCount = 1;
        Dialogs.Log.clear();
        Form->Fopen->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), Form->Fopen);
        Form->SendHexFile();
        Settle();
    }
    void ExpectCompleted() {
        EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep", "info:Transfer Compelete"}));
        EXPECT_FALSE(Form->Dialogue().Downloading);
        EXPECT_TRUE(Form->Connect->isEnabled());
        EXPECT_EQ(Form->Dialogue().OkayCount, 0);
        EXPECT_EQ(Form->Dialogue().EraseCount, 2);
        EXPECT_EQ(QApplication::focusWidget(), Form->RxMemo);
    }
    void ExpectFailed(const std::vector<std::string>& Shown) {
        EXPECT_EQ(Dialogs.Log, Shown);
        EXPECT_TRUE(Form->Dialogue().Downloading);
        EXPECT_FALSE(Form->Connect->isEnabled());
        EXPECT_EQ(Form->Dialogue().OkayCount, 1);
        EXPECT_EQ(Form->Dialogue().EraseCount, 2);
        EXPECT_EQ(QApplication::focusWidget(), Form->Fopen);
    }
    // A refusal before the first byte: a beep and a message that starts with Start, nothing
    // sent, the bar where it was, the download still under way.
    void ExpectRefused(const std::string& Start, int BarBefore) {
        ASSERT_EQ(Dialogs.Log.size(), 2u) << ::testing::PrintToString(Dialogs.Log);
        EXPECT_EQ(Dialogs.Log[0], "beep");
        EXPECT_EQ(Dialogs.Log[1].rfind("info:" + Start, 0), 0u) << Dialogs.Log[1];
        ExpectFailed(Dialogs.Log);
        EXPECT_EQ(Form->pBar1->value(), BarBefore);
        EXPECT_EQ(Target->TakeAll(), "");
    }
    static std::string Bytes(std::initializer_list<int> Values) {
        std::string out;
        for (int v : Values) out += static_cast<char>(v);
        return out;
    }
};

TEST_F(TransferTest, LinesGoOutInCompactForm) {
    int steps = 0;
    QObject::connect(Form->pBar1, &QProgressBar::valueChanged, [&] { ++steps; });
    // The longest lines one read takes whole: 198 characters and the line feed, or 199 in a
    // last line without one.
    const std::string longest = "AB" + std::string(196, '1');
    const std::string longestOnWire = "AB" + std::string(98, '\x11') + "\r";
    struct Case {
        const char* Name;
        std::string Content;
        std::string Sent;
        int BarSteps;  // files under 100 bytes step on every unit, then once at the end
    } cases[] = {
        {"pairs to bytes", "AB0102ff\n", Bytes({0x41, 0x42, 0x01, 0x02, 0xFF, 0x0D}), 11},
        {"CR LF", "AB0102ff\r\n", Bytes({0x41, 0x42, 0x01, 0x02, 0xFF, 0x0D}), 11},
        {"last line without LF", "AB10", Bytes({0x41, 0x42, 0x10, 0x0D}), 7},
        {"leading characters only", "AB\n", Bytes({0x41, 0x42, 0x0D}), 5},
        {"empty line", "\n", Bytes({0x0A, 0x00, 0x0D}), 5},
        {"a lone X", "X", Bytes({0x58, 0x00, 0x0D}), 5},
        {"odd pair and a stray character", "S1A\nS2xF\n", Bytes({0x53, 0x31, 0xA0, 0x0D, 0x53, 0x32, 0x0F, 0x0D}), 13},
        {"Ctrl-Z ends the data", "AB01\nCD02\x1a" "EF03\n" + std::string(300, '1'),
         Bytes({0x41, 0x42, 0x01, 0x0D, 0x43, 0x44, 0x02, 0x0D}), 4},  // 315 bytes: every 4 units
        {"empty file", "", "", 1},
        // 199 bytes: a step every 2 units, 200 units; 200 bytes: every 3; 202 units.
        {"198 characters and LF", longest + "\n", longestOnWire, 101},
        {"198 characters and CR LF", longest + "\r\n", longestOnWire, 67},
        {"199 characters, no LF", longest + "1", "AB" + std::string(98, '\x11') + "\x10\r", 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        steps = 0;
        Transfer(c.Content);
        EXPECT_EQ(Target->Collect(c.Sent.size()), c.Sent);
        ExpectCompleted();
        EXPECT_EQ(steps, c.BarSteps);
    }
}

TEST_F(TransferTest, LinesTooLongForOneReadAreRefusedBeforeAnythingIsSent) {
    const std::string fits = "S1" + std::string(196, '0') + "\n";
    struct Case {
        const char* Name;
        std::string Content;
        int Line;
    } cases[] = {
        {"199 characters and LF", "AB" + std::string(197, '1') + "\n", 1},
        {"199 characters and CR LF on line 3", fits + fits + "AB" + std::string(197, '1') + "\r\n" + fits, 3},
        {"200 characters, no LF, last", fits + "AB" + std::string(198, '1'), 2},
        {"a record of 267 characters", "S00600004844521B\n" + ("S3" + std::string(264, '7') + "\n") + fits, 2},
        {"a zero byte does not shorten a line", std::string("AB\0", 3) + std::string(250, '1') + "\n", 1},
    };
    const int barBefore = Form->pBar1->value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Transfer(c.Content);
        ExpectRefused("Line " + std::to_string(c.Line) +
                          " of the image file is longer than 198 characters",
                      barBefore);
        EXPECT_NE(Dialogs.Log.back().find("Make the records shorter"), std::string::npos);
    }
}

TEST_F(TransferTest, AReadErrorStopsTheTransferWithoutCompleting) {
    const std::string content = "AB01\nCD02\nEF03\n";  // 15 bytes
    Form->Dialogue().HexFileName = WriteFile("image.hex", content);
    struct Case {
        const char* Name;
        int GoodBytes;
        std::string Sent;  // the lines before the failing one; no part of that one
        int Line;
    } cases[] = {
        // The check takes 16 reads: the 15 bytes and the end.
        {"while the file is checked", 7, "", 2},
        {"in the second line's transfer", 16 + 7, "AB\x01\r", 2},
        {"at the last line's line feed", 16 + 14, "AB\x01\rCD\x02\r", 3},
    };
    // What had gone out, said as the message goes on.
    const auto said = [](const std::string& Sent) {
        return Sent.empty() ? std::string("): the transfer stopped there, before any byte of it went out")
                            : ") after " + std::to_string(Sent.size()) + " bytes of the image had gone out";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Form->Dialogue().NewImageStream = [&] { return std::make_unique<FailingStream>(c.GoodBytes); };
        Transfer();
        EXPECT_EQ(Target->Collect(c.Sent.size()), c.Sent);
        ASSERT_EQ(Dialogs.Log.size(), 2u) << ::testing::PrintToString(Dialogs.Log);
        EXPECT_EQ(Dialogs.Log[0], "beep");
        EXPECT_EQ(Dialogs.Log[1].rfind("info:The image file could not be read (a read error at line " +
                                           std::to_string(c.Line) + said(c.Sent),
                                       0),
                  0u)
            << Dialogs.Log[1];
        ExpectFailed(Dialogs.Log);
    }
}

TEST_F(TransferTest, FilesOf2GiBOrMoreAreRefused) {
    const int barBefore = Form->pBar1->value();
    struct Case {
        std::int64_t Size;
        const char* Shown;
    } cases[] = {
        {std::int64_t{1} << 31, "The image file is 2 GiB or larger"},
        {(std::int64_t{1} << 32) + 50, "The image file is 2 GiB or larger"},  // 50 in 32 bits
        // Just below: taken, and refused for its first line (all zero bytes) instead.
        {(std::int64_t{1} << 31) - 1, "Line 1 of the image file is longer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Size);
        // Sparse: no disk space is used.
        Form->Dialogue().HexFileName = WriteFile("huge.hex", "");
        ASSERT_EQ(::truncate(Form->Dialogue().HexFileName.c_str(), static_cast<off_t>(c.Size)), 0);
        Transfer();
        ExpectRefused(c.Shown, barBefore);
    }
}

TEST_F(TransferTest, FailuresKeepTheDownloadUnderWay) {
    Form->Dialogue().HexFileName = WriteFile("image.hex", "AB0102\n");
    const std::string image = Form->Dialogue().HexFileName;
    const int barBefore = Form->pBar1->value();

    Form->Dialogue().HexFileName = image + ".missing";
    Transfer();
    ExpectFailed({"beep", "info:FILE open Error"});

    // Not regular files: a directory reads as nothing, /dev/zero never ends, and opening a
    // FIFO waits for a writer.
    const std::string fifo = (Map->Folder() / "image.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {std::string(""), Map->Folder().string(), std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(name);
        Form->Dialogue().HexFileName = name;
        Transfer();
        ExpectFailed({"beep", "info:FILE open Error"});
    }
    EXPECT_EQ(Target->TakeAll(), "");

    struct Case {
        int WritesBeforeRefusal;
        std::string Sent;
        const char* Message;
    } refusals[] = {
        {0, "", "info:Transfer Error(first Loop)"},
        {1, "A", "info:Transfer Error(first Loop)"},
        {3, "AB\x01", "info:Transfer Error(second Loop)"},
        {4, "AB\x01\x02", "info:Transfer Error(CR)"},
    };
    Form->Dialogue().HexFileName = image;
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.Message);
        // A write the device gives up on (a time-out), the device still there.
        Services.RefuseWritesAfter(c.WritesBeforeRefusal, ERROR_COUNTER_TIMEOUT);
        Transfer();
        Services.RefuseWritesAfter(-1);
        EXPECT_EQ(Target->Collect(c.Sent.size()), c.Sent);
        ExpectFailed({c.Message});
    }

    Form->Comm1->Close();
    Transfer();
    ExpectFailed({"info:Transfer Error(first Loop)"});
    EXPECT_EQ(Target->TakeAll(), "");
    // Only the units of bytes that went out moved the bar (a small file steps on each unit).
    EXPECT_EQ(Form->pBar1->value(), barBefore + 1 + (1 + 1 + 2) + (1 + 1 + 2 + 2));
}

// Written is not sent: the bytes a stalled line keeps in the port never reached the board, so
// the transfer fails at its last byte instead of completing.
TEST_F(TransferTest, LastBytesThatNeverLeaveThePortFailTheTransfer) {
    Services.HeldOutBytes = 3;
    const auto start = std::chrono::steady_clock::now();
    Transfer("AB0102ff\n");
    const auto took = std::chrono::steady_clock::now() - start;
    Services.HeldOutBytes = 0;
    EXPECT_EQ(Target->Collect(6), Bytes({0x41, 0x42, 0x01, 0x02, 0xFF, 0x0D}));
    ExpectFailed({"info:Transfer Error(CR)"});
    // Given up after a byte's write time-out at 57600 (1.7 s), not waited for without end.
    EXPECT_LT(took, std::chrono::seconds(5));

    // Once the line moves again, the same transfer completes.
    Transfer("AB0102ff\n");
    EXPECT_EQ(Target->Collect(6), Bytes({0x41, 0x42, 0x01, 0x02, 0xFF, 0x0D}));
    ExpectCompleted();
}

TEST_F(TransferTest, TheBarStepsAboutEveryHundredthOfTheFile) {
    std::vector<int> steps;
    QObject::connect(Form->pBar1, &QProgressBar::valueChanged, [&](int Value) { steps.push_back(Value); });
    auto upTo = [](int First, int Last) {
        std::vector<int> values;
        for (int v = First; v <= Last; ++v) values.push_back(v);
        return values;
    };

    // 50 bytes: the step value is 0, so every unit steps: 50 units and once at the end.
    std::string small;
    for (int i = 0; i < 5; ++i) small += "AB010203\r\n";
    ASSERT_EQ(small.size(), 50u);
    Transfer(small);
    EXPECT_EQ(steps, upTo(1, 51));
    EXPECT_EQ(Target->Collect(30).size(), 30u);

    // 10000 bytes: 200 lines of 48 characters; a step every 101 units, 99 of them, and once
    // more at the end. The bar goes on from where it was and starts over past its maximum.
    std::string large;
    for (int i = 0; i < 200; ++i) large += "S1" + std::string(46, '7') + "\r\n";
    ASSERT_EQ(large.size(), 10000u);
    steps.clear();
    Transfer(large);
    EXPECT_EQ(Target->Collect(200 * 26).size(), 200u * 26u);
    std::vector<int> expected = upTo(52, 100);
    expected.push_back(0);
    for (int v : upTo(1, 50)) expected.push_back(v);
    EXPECT_EQ(steps, expected);
    ExpectCompleted();
}

// The image file's stream, through which the board talks while the image goes out: Talk runs
// as each line is read for sending (the first CheckedLines line feeds are the check of the
// whole file, before anything is sent).
class TalkingStream : public TTextFile {
public:
    TalkingStream(int CheckedLines, std::function<void()> Talk)
        : FCheckedLines(CheckedLines), FTalk(std::move(Talk)) {}

protected:
    int ReadRawByte() override {
        const int c = TTextFile::ReadRawByte();
        if (c == '\n' && ++FLineFeeds > FCheckedLines) FTalk();
        return c;
    }

private:
    int FCheckedLines;
    std::function<void()> FTalk;
    int FLineFeeds = 0;
};

// The board talks far more than the port's queues hold while flashmon is busy in the hand-over
// of the line that started the transfer: while the image goes out, or while "Transfer
// Compelete" waits to be answered (the recorded box spins the event loop meanwhile, as a modal
// box runs its own). No byte is lost: every line reaches the session log, whole and in order,
// once the box has been answered.
TEST_F(TransferTest, TheBoardsOutputWhileBusyIsKept) {
    std::vector<std::string> said;
    std::string board;
    for (int k = 1; board.size() < 200 * 1024; ++k) {
        said.push_back("board line " + std::to_string(k) + " " + std::string(100 + k % 60, static_cast<char>('a' + k % 26)));
        board += said.back() + "\r\n";
    }
    constexpr int kRecords = 100;
    std::string image;
    for (int i = 0; i < kRecords; ++i) image += "S1" + std::string(40, '5') + "\n";
    const std::size_t chunk = board.size() / kRecords + 1;

    struct Case {
        const char* Name;
        bool WhileSending;  // else while the box is open
    } cases[] = {{"while the image goes out", true}, {"while Transfer Compelete is open", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Form.reset();
        const std::string logPath = (Map->Folder() / (std::string(c.Name) + ".log")).string();
        std::string error;
        TStartOptions options;
        options.Log = TSessionLog::Open(logPath, false, error);
        ASSERT_TRUE(options.Log) << error;
        Form = std::make_unique<ProbeForm>(Dialogs, std::move(options), Services);
        Form->show();
        Form->Comm1->OnRxChar = [this](TObject* Sender, DWORD Count) {
            Form->Comm1RxChar(Sender, Count);
            Consumed += Count;
        };
        // Nothing an earlier case left on the line.
        Form->Comm1->PurgeIn();
        Form->Dialogue().HexFileName = WriteFile("image.hex", image);
        Form->ConnectClick(nullptr);
        Dialogs.Log.clear();

        // As a board's UART: what the line cannot take within a second is lost, and so is
        // everything after it.
        std::size_t sent = 0;
        bool lost = false;
        const auto talk = [&](const std::function<void()>& Waiting) {
            if (lost || sent >= board.size()) return;
            const std::string piece = board.substr(sent, chunk);
            const std::size_t n = Target->SendWithin(piece, 1000, Waiting);
            sent += n;
            lost = n < piece.size();
        };
        if (c.WhileSending) {
            Form->Dialogue().NewImageStream = [&] {
                return std::make_unique<TalkingStream>(kRecords, [&] { talk({}); });
            };
            Dialogs.OnInformation = nullptr;
        } else {
            Form->Dialogue().NewImageStream = [] { return std::make_unique<TTextFile>(); };
            Dialogs.OnInformation = [&](const std::string&) {
                while (!lost && sent < board.size()) talk([] { QTest::qWait(2); });
            };
        }
        Receive("Now\r");
        Settle();
        Dialogs.OnInformation = nullptr;
        EXPECT_EQ(Dialogs.Log, (std::vector<std::string>{"beep", "info:Transfer Compelete"}));
        EXPECT_FALSE(lost) << "the line was full after " << sent << " bytes: the board lost the rest";

        std::vector<std::string> logged;
        const auto readLog = [&] {
            logged.clear();
            std::ifstream in(logPath, std::ios::binary);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("board line ", 0) == 0 || line.find("dropped") != std::string::npos)
                    logged.push_back(line);
            return logged.size() >= said.size();
        };
        SpinUntil(readLog, 5s);
        EXPECT_EQ(logged.size(), said.size());
        const auto differ = std::mismatch(said.begin(), said.end(), logged.begin(), logged.end());
        if (differ.first != said.end())
            ADD_FAILURE() << "logged " << (differ.second == logged.end() ? "nothing" : "\"" + *differ.second + "\"")
                          << " where the board said \"" << *differ.first << "\"";
        EXPECT_EQ(Form->Dialogue().RxLine(), "");
        EXPECT_EQ(Target->Collect(kRecords * 23).size(), kRecords * 23u);
    }
}

}  // namespace
}  // namespace flashmon::test
