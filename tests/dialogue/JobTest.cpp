// The download dialogue without any window, on real pseudo-terminals: the transfer on its own
// thread, the board's output read into the dialogue's queue while it is held, each line with
// the time it came, and two boards flashed at once in one process. Run under the thread and
// address sanitizers by ./test.sh.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Comm.h"
#include "Dialogue.h"
#include "Pty.h"
#include "PumpUntil.h"
#include "Thread.h"

namespace flashmon {
namespace {

using namespace std::chrono_literals;
using test::Pty;
using test::PumpUntil;
using Clock = std::chrono::system_clock;

// What the dialogue shows, with each line's stamp as the dialogue gives it then.
class View : public TDownloadView {
public:
    TDownloadDialogue* Dialogue = nullptr;
    std::vector<std::string> Lines;
    std::vector<Clock::time_point> Stamps;
    std::vector<std::string> Told;
    std::vector<std::int64_t> Progress;
    int Steps = 0;
    bool UnderWay = false;

    void ShowLine(const std::string& Line) override {
        Lines.push_back(Line);
        Stamps.push_back(Dialogue->LineStamp());
    }
    void Outcome(const TDownloadEvent& Event) override {
        if (Event.Kind != TDownloadEvent::StageChanged) Told.push_back(Event.Text);
    }
    void StepProgress() override { ++Steps; }
    void EnableStart(bool) override {}
    void Beep() override {}
    void TransferProgress(std::int64_t Sent, std::int64_t) override { Progress.push_back(Sent); }
    void TransferUnderWay(bool Running) override { UnderWay = Running; }
};

// One board: a pty whose master side the test reads on a thread of its own (as a board's UART
// takes what comes), a port on its slave, and a dialogue on the port.
struct Board {
    Pty Line{Pty::SlaveSide::OpenRaw};
    TComm Port{nullptr};
    View Face;
    TDownloadDialogue Dialogue{Face};
    std::atomic<bool> Woken{false};
    std::mutex Mutex;
    std::string Received;
    std::atomic<bool> Stop{false};
    std::thread Reader;

    explicit Board(const std::string& Image) {
        Face.Dialogue = &Dialogue;
        Line.SetMasterNonBlocking();
        Port.SetDeviceName(Line.SlavePath());
        Port.SetBaudRate(TBaudRate::br57600);
        Port.SetMonitorEvents({TCommEventType::evRxChar});
        Port.OnRxChar = [this](TObject*, DWORD Count) { Dialogue.Receive(Count); };
        Port.Open();
        Dialogue.Port = &Port;
        Dialogue.HexFileName = Image;
        Dialogue.OnTransferWake = [this] { Woken = true; };
        Reader = std::thread([this] {
            while (!Stop) {
                char buffer[4096];
                const ssize_t n = ::read(Line.Master(), buffer, sizeof buffer);
                if (n > 0) {
                    const std::lock_guard lock(Mutex);
                    Received.append(buffer, static_cast<std::size_t>(n));
                } else {
                    pollfd p{Line.Master(), POLLIN, 0};
                    ::poll(&p, 1, 5);
                }
            }
        });
    }
    ~Board() {
        Dialogue.Shutdown();
        Port.Close();
        Stop = true;
        Reader.join();
    }
    // All of Bytes, as fast as the line takes them.
    void Say(const std::string& Bytes) {
        std::size_t done = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (done < Bytes.size() && std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::write(Line.Master(), Bytes.data() + done, Bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{Line.Master(), POLLOUT, 0};
                ::poll(&p, 1, 5);
            }
        }
        ASSERT_EQ(done, Bytes.size()) << "the line took no more";
    }
    std::size_t ReceivedSize() {
        const std::lock_guard lock(Mutex);
        return Received.size();
    }
    std::string Took() {
        const std::lock_guard lock(Mutex);
        return Received;
    }
    // The main thread's part, as a face's event loop does it: the port's hand-overs, and the
    // transfer's news when it has some.
    void Turn() {
        if (Woken.exchange(false)) Dialogue.TransferTick();
    }
};

std::string WriteImage(const std::string& Name, int Records, std::string& Wire) {
    const auto path = std::filesystem::temp_directory_path() / (Name + "-" + std::to_string(::getpid()) + ".hex");
    std::ofstream out(path, std::ios::binary);
    Wire.clear();
    for (int i = 0; i < Records; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "S1%02X%02X%02X\n", i & 0xFF, (i >> 8) & 0xFF, 0x5A);
        out << line;
        Wire += "S1";
        Wire += static_cast<char>(i & 0xFF);
        Wire += static_cast<char>((i >> 8) & 0xFF);
        Wire += static_cast<char>(0x5A);
        Wire += '\r';
    }
    return path.string();
}

// The image goes out on the transfer's thread while the main thread goes on with its turns.
// What the board says meanwhile is read off the port all the same (nothing waits in the
// device's small queue), handed on only after the transfer's ending, in order, each line with
// the time it came rather than the time it was handled.
TEST(TransferJob, RunsOnItsOwnThreadAndTheBoardsLinesComeAfterInOrderWithTheirTimes) {
    std::string wire;
    const std::string image = WriteImage("job", 20000, wire);
    Board board(image);
    ASSERT_TRUE(board.Port.Enabled());
    board.Dialogue.Start();
    board.Say("Send Now\r");
    ASSERT_TRUE(PumpUntil([&] { return board.Dialogue.Transferring(); }));
    // The board talks while the image goes out: far more than the device's queue holds.
    std::vector<std::string> said;
    const auto sayingFrom = Clock::now();
    std::string talk;
    for (int k = 0; k < 600; ++k) {
        said.push_back("board line " + std::to_string(k) + std::string(40, 'x'));
        talk += said.back() + "\r\n";
    }
    board.Say(talk);
    const auto saidBy = Clock::now();
    EXPECT_TRUE(PumpUntil([&] { return board.Port.InQueCount() == 0; }, 5s)) << "the pump left bytes on the port";
    const std::size_t shownDuring = board.Face.Lines.size();
    ASSERT_TRUE(board.Dialogue.Transferring()) << "the image went out too fast for the test";
    Clock::time_point handled{};
    ASSERT_TRUE(PumpUntil([&] {
        handled = Clock::now();
        board.Turn();
        return !board.Dialogue.Transferring();
    }, 60s));
    EXPECT_EQ(board.Face.Told, std::vector<std::string>{"Transfer Compelete"});
    EXPECT_FALSE(board.Face.UnderWay);
    // No line of the board's was handled while the image went out.
    EXPECT_EQ(shownDuring, 1u);
    ASSERT_TRUE(PumpUntil([&] { return board.ReceivedSize() >= wire.size(); }, 10s));
    EXPECT_TRUE(board.Took() == wire) << "the wire differs from the image";
    // Then every line in order, stamped while it came.
    ASSERT_EQ(board.Face.Lines.size(), said.size() + 1);
    for (std::size_t i = 0; i < said.size(); ++i) {
        ASSERT_EQ(board.Face.Lines[i + 1], said[i]);
        EXPECT_GE(board.Face.Stamps[i + 1] + 20ms, sayingFrom);
        EXPECT_LE(board.Face.Stamps[i + 1], std::min(saidBy + 1s, handled)) << "stamped when handled, not when it came";
    }
    // Progress only grows, and ends at the whole.
    ASSERT_FALSE(board.Face.Progress.empty());
    for (std::size_t i = 1; i < board.Face.Progress.size(); ++i)
        EXPECT_GE(board.Face.Progress[i], board.Face.Progress[i - 1]);
    EXPECT_EQ(board.Face.Progress.back(), static_cast<std::int64_t>(wire.size()));
    std::filesystem::remove(image);
}

// Held (a dialog open), the pump takes what comes off the port into the queue, up to its limit,
// and says where the rest was dropped once the lines are handled.
TEST(TransferJob, AHeldDialogueKeepsReadingAndSaysWhatItDropped) {
    std::string wire;
    const std::string image = WriteImage("held", 1, wire);
    Board board(image);
    board.Dialogue.SetBacklogLimit(1000);
    board.Dialogue.Hold(true);
    std::string talk;
    for (int k = 0; k < 300; ++k) talk += "line " + std::to_string(k) + "\r";
    board.Say(talk);
    ASSERT_TRUE(PumpUntil([&] { return board.Dialogue.Backlog() == 1000 && board.Port.InQueCount() == 0; }, 5s));
    EXPECT_TRUE(board.Face.Lines.empty());
    board.Dialogue.Hold(false);
    board.Dialogue.TakeBacklog();
    ASSERT_FALSE(board.Face.Lines.empty());
    EXPECT_EQ(board.Face.Lines.front(), "line 0");
    EXPECT_EQ(board.Face.Lines.back().rfind(std::string(TSessionLog::EventMark) + std::to_string(talk.size() - 1000) +
                                                " bytes from the board dropped", 0),
              0u)
        << board.Face.Lines.back();
    std::filesystem::remove(image);
}

// A face that gives the download up mid-transfer (a run ending): the image stops before its
// next byte, and the board's prompts are no longer answered, not even its loader's banner.
TEST(TransferJob, StopEndsTheDownloadMidTransfer) {
    std::string wire;
    const std::string image = WriteImage("stop", 20000, wire);
    Board board(image);
    board.Dialogue.Start();
    board.Say("Now\r");
    ASSERT_TRUE(PumpUntil([&] { return board.Dialogue.Transferring(); }));
    ASSERT_TRUE(PumpUntil([&] { return board.ReceivedSize() > 0; }));
    board.Dialogue.Stop();
    EXPECT_FALSE(board.Dialogue.Downloading);
    ASSERT_TRUE(PumpUntil([&] {
        board.Turn();
        return !board.Dialogue.Transferring();
    }, 10s));
    EXPECT_EQ(board.Face.Told, std::vector<std::string>{"Transfer stopped"});
    std::this_thread::sleep_for(100ms);  // what the port still held reaches the board
    const std::string took = board.Took();
    EXPECT_LT(took.size(), wire.size());
    EXPECT_EQ(took, wire.substr(0, took.size())) << "what went out is the image's start";
    board.Say("Hit space to enter the vmfltot loader\rErase started\r");
    ASSERT_TRUE(PumpUntil([&] { return board.Face.Lines.size() == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(board.Took().size(), took.size()) << "a prompt was answered after Stop";
    EXPECT_FALSE(board.Dialogue.Downloading);
    std::filesystem::remove(image);
}

// Nothing of a transfer is global: two boards on two ports are flashed at once, each whole.
TEST(TransferJob, TwoBoardsAtOnceInOneProcess) {
    std::string wireA, wireB;
    const std::string imageA = WriteImage("two-a", 2000, wireA);
    const std::string imageB = WriteImage("two-b", 1500, wireB);
    Board a(imageA), b(imageB);
    a.Dialogue.Start();
    b.Dialogue.Start();
    a.Say("Now\r");
    b.Say("Now\r");
    ASSERT_TRUE(PumpUntil([&] {
        a.Turn();
        b.Turn();
        return a.Face.Told.size() == 1 && b.Face.Told.size() == 1;
    }, 60s));
    EXPECT_EQ(a.Face.Told.front(), "Transfer Compelete");
    EXPECT_EQ(b.Face.Told.front(), "Transfer Compelete");
    ASSERT_TRUE(PumpUntil([&] { return a.ReceivedSize() >= wireA.size() && b.ReceivedSize() >= wireB.size(); }, 10s));
    EXPECT_TRUE(a.Took() == wireA);
    EXPECT_TRUE(b.Took() == wireB);
    std::filesystem::remove(imageA);
    std::filesystem::remove(imageB);
}

}  // namespace
}  // namespace flashmon
