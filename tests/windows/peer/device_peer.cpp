// The Linux side of the Windows device services tests (win_device_tests.cpp): each case
// starts its Windows partner of the same name on a fresh pty mapped as COM1 and plays the
// other end of the line, as the case's script in Scripts.h says.
#include <gtest/gtest.h>

#include "Scripts.h"
#include "WindowsCase.h"

using namespace flashmon::wintest;
using namespace flashmon::wintest::device;

namespace {

const char* const kProgram = "win_device_tests.exe";

TEST(Com1, OpensAsCharacterDeviceAndOthersDoNot) { Play(kProgram, opens::kScript); }
TEST(Com1, LineSettingsReachTheLine) { Play(kProgram, line_settings::kScript); }
TEST(Com1, EscapeFunctionsDriveTheLines) { Play(kProgram, escape::kScript); }
TEST(Com1, WaitCommEventReportsReceivedBytes) { Play(kProgram, wait_event::kScript); }
TEST(Com1, TransfersEveryByteValueBothWays) { Play(kProgram, transfers::kScript); }
TEST(Com1, MaskOfNothingAndCloseReleaseAPendingWait) { Play(kProgram, release_wait::kScript); }
TEST(Com1, PendingReadAndPurgedInputQueue) { Play(kProgram, pending_read::kScript); }
TEST(Com1, HangUpUnderAPendingWait) { Play(kProgram, hang_up::kScript); }

}  // namespace
