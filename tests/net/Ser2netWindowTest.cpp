// The whole program against the simulated board behind a real ser2net: the real window TForm1,
// offscreen, finds Com1 in the device map as a file holding the network port's URL, and flashes
// the board through RFC 2217 and through raw TCP as through a local port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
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
#include "SessionLog.h"
#include "StartOptions.h"
#include "Ser2net.h"

using namespace boardsim::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using flashmon::test::RecordingDialogs;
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
        flashmon::TStartOptions options;
        std::string error;
        options.Log = flashmon::TSessionLog::Open(LogPath(), false, error);
        ASSERT_TRUE(options.Log) << error;
        OpenWindow(image, std::move(options));
    }

    void TearDown() override {
        Form.reset();
        Server.reset();
        BoardWindow::TearDown();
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
    // The transfer's end and the loss are told as each is noticed (the transfer runs on a thread
    // of its own): either may come first, and the reconnection comes last.
    const std::vector<std::string> events = LogEvents();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), "reconnected to Com1") << ::testing::PrintToString(events);
    const auto lost = std::find(events.begin(), events.end(), "disconnected: Com1 has gone away");
    EXPECT_NE(lost, events.end()) << ::testing::PrintToString(events);
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("transfer ended: Transfer Error(", 0) == 0; }))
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

// A port whose host does not answer (its queue of connections is full, so the handshake is
// dropped unanswered): the first open says so after its time-out; the retries every half second
// must not freeze the window meanwhile, and once the host answers the window connects by itself.
TEST(NetPortWindow, RetriesOfAHostThatDoesNotAnswerLeaveTheWindowResponsive) {
    flashmon::test::FakeServer full(0);
    // Connections the server does not take yet fill its queue; the last one stays unanswered.
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(full.Port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p {fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        const bool answered = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        if (!answered) {
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_LT(queued.size(), 8u) << "the listener took every connection";

    RecordingDialogs dialogs;
    flashmon::TStartOptions options;
    options.Port = full.Url("rfc2217");
    flashmon::TForm1 form(dialogs, std::move(options));
    form.show();
    EXPECT_EQ(form.Status().toStdString(), "Error: could not connect");
    EXPECT_THAT(form.lblMessage->toolTip().toStdString(), ::testing::HasSubstr("did not answer within 3 seconds"));
    ASSERT_TRUE(form.WaitingForDevice());

    // The window's thread, left to its event loop while the retries run: the longest time it
    // is away. One retry that waited for the connect's time-out would take 3 s.
    const auto longestStall = [](std::chrono::milliseconds span) {
        Clock::duration longest {};
        const auto end = Clock::now() + span;
        for (auto last = Clock::now(); last < end;) {
            QTest::qWait(1);
            const auto now = Clock::now();
            longest = std::max(longest, now - last);
            last = now;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    };
    const auto stalled = longestStall(4s);
    EXPECT_LT(stalled, 1s) << "a retry held the window for " << stalled.count() << " ms";
    EXPECT_EQ(form.Status().toStdString(), "Error: could not connect");

    // The host takes its queue: a retry's connect is answered, and the window is connected.
    while (full.Accept(200)) full.CloseConnection();
    for (int fd : queued) ::close(fd);
    ASSERT_TRUE(SpinUntil([&] { return form.Comm1->Enabled(); }, 15s)) << form.lblMessage->toolTip().toStdString();
    EXPECT_EQ(form.Status().toStdString(), "Connected, Press reset key");
    EXPECT_FALSE(form.WaitingForDevice());
}

}  // namespace

int main(int argc, char** argv) { return flashmon::test::RunOffscreen(argc, argv); }
