// The Linux side of the Windows device services tests (win_device_tests.cpp): each case
// starts its Windows partner of the same name on a fresh pty mapped as COM1, and plays the
// other end of the line.
#include <gtest/gtest.h>
#include <termios.h>

#include <string>

#include "LineProtocol.h"
#include "WindowsCase.h"

using namespace flashmon::wintest;

namespace {

const char* const kProgram = "win_device_tests.exe";

TEST(Com1, OpensAsCharacterDeviceAndOthersDoNot) {
    WindowsCase win(kProgram, "Com1.OpensAsCharacterDeviceAndOthersDoNot");
    EXPECT_EQ(win.Receive(1), "o");
    win.Send(std::string(1, kAck));
    win.Finish();
}

TEST(Com1, LineSettingsReachTheLine) {
    struct Case {
        speed_t speed;
        bool twoStops;
        tcflag_t iflow, cflow;
    };
    // The same table as the Windows side, as termios sees it.
    const Case cases[] = {
        {B57600, false, 0, 0},
        {B9600, true, IXON | IXOFF, 0},
        {B115200, false, 0, CRTSCTS},
        {B19200, true, 0, 0},
    };
    WindowsCase win(kProgram, "Com1.LineSettingsReachTheLine");
    char marker = 'a';
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << marker);
        ASSERT_EQ(win.Receive(1), std::string(1, marker));
        const termios t = win.LineSettings();
        const bool ok = cfgetospeed(&t) == c.speed && cfgetispeed(&t) == c.speed &&
                        ((t.c_cflag & CSTOPB) != 0) == c.twoStops &&
                        (t.c_iflag & (IXON | IXOFF)) == c.iflow &&
                        (t.c_cflag & CRTSCTS) == c.cflow;
        EXPECT_TRUE(ok) << "speed code " << cfgetospeed(&t) << std::oct << ", cflag 0"
                        << t.c_cflag << ", iflag 0" << t.c_iflag;
        win.Send(std::string(1, ok ? kAck : kNak));
        ++marker;
    }
    win.Finish();
}

TEST(Com1, EscapeFunctionsDriveTheLines) {
    WindowsCase win(kProgram, "Com1.EscapeFunctionsDriveTheLines");
    ASSERT_EQ(win.Receive(1), "w");
    EXPECT_TRUE(win.Quiet(300)) << "a byte went out while XOFF held the line";
    EXPECT_EQ(win.Receive(1), "x");
    win.Send(std::string(1, kAck));
    win.Finish();
}

TEST(Com1, WaitCommEventReportsReceivedBytes) {
    WindowsCase win(kProgram, "Com1.WaitCommEventReportsReceivedBytes");
    ASSERT_EQ(win.Receive(1), "r");
    win.Send("hello");
    ASSERT_EQ(win.Receive(1), "s");
    win.Send("late");
    win.Finish();
}

TEST(Com1, TransfersEveryByteValueBothWays) {
    WindowsCase win(kProgram, "Com1.TransfersEveryByteValueBothWays");
    const std::string bulk = Pattern(kBulkSize);
    const std::string got = win.Receive(bulk.size(), 30000);
    ASSERT_EQ(got.size(), bulk.size());
    EXPECT_TRUE(got == bulk) << "the bytes from Windows differ from the pattern";
    win.Send(bulk);
    win.Finish();
}

TEST(Com1, MaskOfNothingAndCloseReleaseAPendingWait) {
    WindowsCase win(kProgram, "Com1.MaskOfNothingAndCloseReleaseAPendingWait");
    win.Finish();
}

TEST(Com1, PendingReadAndPurgedInputQueue) {
    WindowsCase win(kProgram, "Com1.PendingReadAndPurgedInputQueue");
    ASSERT_EQ(win.Receive(1), "p");
    win.Send("data");
    ASSERT_EQ(win.Receive(1), "q");
    win.Send("junk");
    ASSERT_EQ(win.Receive(1), "t");
    win.Send("more");
    win.Finish();
}

TEST(Com1, HangUpUnderAPendingWait) {
    WindowsCase win(kProgram, "Com1.HangUpUnderAPendingWait");
    ASSERT_EQ(win.Receive(1), "u");
    win.Unplug();
    win.Finish();
}

}  // namespace
