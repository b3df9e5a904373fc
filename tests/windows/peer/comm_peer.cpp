// The Linux side of the component tests under Wine (win_comm_tests.cpp): each case starts
// its Windows partner of the same name on a fresh pty mapped as COM1 and plays the board, as
// the case's script in Scripts.h says.
#include <gtest/gtest.h>

#include "LineProtocol.h"
#include "Scripts.h"
#include "WindowsCase.h"

using namespace flashmon::wintest;
using namespace flashmon::wintest::comm;

namespace {

const char* const kProgram = "win_comm_tests.exe";

TEST(Component, OpenAppliesTheSettingsAndCloseReleasesTheDevice) { Play(kProgram, open_close::kScript); }
TEST(Component, ReceivesThroughOnRxChar) { Play(kProgram, receive::kScript); }
TEST(Component, WritesEveryByteValue) { Play(kProgram, write::kScript); }
TEST(Component, StalledWriteWaitsAsleep) { Play(kProgram, stalled_write::kScript); }
TEST(Component, CloseThenOpenAndCloseFromAHandler) { Play(kProgram, reopen::kScript); }
TEST(Component, ModemLinesAndEscapeFunctions) { Play(kProgram, modem::kScript); }
TEST(Component, UnplugAndReplug) { Play(kProgram, unplug::kScript); }
TEST(Component, UnplugInTheMiddleOfATransfer) { Play(kProgram, unplug_mid_transfer::kScript); }

}  // namespace
