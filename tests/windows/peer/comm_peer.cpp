// The Linux side of the component tests under Wine (win_comm_tests.cpp): each case starts
// its Windows partner of the same name on a fresh pty mapped as COM1 and plays the board.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <thread>

#include "LineProtocol.h"
#include "WindowsCase.h"

using namespace flashmon::wintest;

namespace {

const char* const kProgram = "win_comm_tests.exe";

void Acknowledge(WindowsCase& Win, bool Ok) { Win.Send(std::string(1, Ok ? kAck : kNak)); }

TEST(Component, OpenAppliesTheSettingsAndCloseReleasesTheDevice) {
    WindowsCase win(kProgram, "Component.OpenAppliesTheSettingsAndCloseReleasesTheDevice");
    ASSERT_EQ(win.Receive(1), "a");
    termios t = win.LineSettings();
    bool ok = cfgetospeed(&t) == B57600 && (t.c_cflag & CSIZE) == CS8 &&
              (t.c_cflag & (PARENB | CSTOPB)) == 0;
    EXPECT_TRUE(ok) << "speed code " << cfgetospeed(&t) << std::oct << ", cflag 0" << t.c_cflag;
    Acknowledge(win, ok);

    ASSERT_EQ(win.Receive(1), "b");
    t = win.LineSettings();
    ok = cfgetospeed(&t) == B57600 && (t.c_cflag & CSTOPB) != 0;
    EXPECT_TRUE(ok) << "speed code " << cfgetospeed(&t) << std::oct << ", cflag 0" << t.c_cflag;
    Acknowledge(win, ok);

    ASSERT_EQ(win.Receive(1), "c");
    Acknowledge(win, true);
    ASSERT_EQ(win.Receive(1), "d");
    Acknowledge(win, true);
    win.Finish();
}

TEST(Component, ReceivesThroughOnRxChar) {
    WindowsCase win(kProgram, "Component.ReceivesThroughOnRxChar");
    ASSERT_EQ(win.Receive(1), "r");
    win.Send("hello world\r");
    win.Send(Pattern(kBulkSize));
    win.Finish();
}

TEST(Component, WritesEveryByteValue) {
    WindowsCase win(kProgram, "Component.WritesEveryByteValue");
    const std::string bulk = Pattern(kBulkSize);
    const std::string got = win.Receive(bulk.size(), 30000);
    EXPECT_EQ(got.size(), bulk.size());
    bool ok = got == bulk;
    EXPECT_TRUE(ok) << "the bulk write arrived changed";
    std::string bytes(256, '\0');
    for (int b = 0; b < 256; ++b) bytes[static_cast<std::size_t>(b)] = static_cast<char>(b);
    const std::string single = win.Receive(256);
    EXPECT_EQ(single, bytes) << "the single-byte writes arrived changed";
    Acknowledge(win, ok && single == bytes);
    win.Finish();
}

TEST(Component, CloseThenOpenAndCloseFromAHandler) {
    WindowsCase win(kProgram, "Component.CloseThenOpenAndCloseFromAHandler");
    ASSERT_EQ(win.Receive(1), "1");
    win.Send("first");
    ASSERT_EQ(win.Receive(1), "2");
    win.Send("second");
    ASSERT_EQ(win.Receive(1), "3");
    win.Send("third");
    win.Finish();
}

TEST(Component, ModemLinesAndEscapeFunctions) {
    WindowsCase win(kProgram, "Component.ModemLinesAndEscapeFunctions");
    ASSERT_EQ(win.Receive(1), "m");
    Acknowledge(win, true);
    win.Finish();
}

TEST(Component, UnplugAndReplug) {
    WindowsCase win(kProgram, "Component.UnplugAndReplug");
    ASSERT_EQ(win.Receive(1), "u");
    win.Unplug();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    win.Replug();
    ASSERT_EQ(win.Receive(1, 20000), "r");
    win.Send("back");
    win.Finish();
}

}  // namespace
