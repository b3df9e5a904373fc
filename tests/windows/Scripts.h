// The script of every Windows case, read by both sides: the Windows test of the same name
// (win_device_tests.cpp, win_comm_tests.cpp) writes each step's cue where it reaches the step
// and reads what the peer answers; the Linux peer (peer/device_peer.cpp, peer/comm_peer.cpp)
// plays the steps in order. LineProtocol.h says what a step does.
//
// To add a case: its script here, its Windows test, and the one line in the peer that plays
// it. A new kind of peer action (say, sending a break) is a new field of Step, carried out in
// the peer's Play.
#pragma once

#include "LineProtocol.h"

namespace flashmon::wintest {

// The device services on COM1 (win_device_tests.exe).
namespace device {

namespace opens {
inline const Step kOpened{.name = "COM1 opened, COM9 refused", .cue = "o", .verdict = true};
inline const Script kScript{"Com1.OpensAsCharacterDeviceAndOthersDoNot", {kOpened}};
}  // namespace opens

// A pty always keeps 8 data bits without parity, so the table varies what it does keep: the
// rate, the stop bits and the flow control. The Windows side sets each step's line.
namespace line_settings {
inline const Script kScript{
    "Com1.LineSettingsReachTheLine",
    {
        {.name = "57600 bps, one stop bit, no flow control", .cue = "a",
         .line = Line{57600, false, Flow::None}, .verdict = true},
        {.name = "9600 bps, two stop bits, XON/XOFF", .cue = "b",
         .line = Line{9600, true, Flow::XonXoff}, .verdict = true},
        {.name = "115200 bps, one stop bit, RTS/CTS", .cue = "c",
         .line = Line{115200, false, Flow::RtsCts}, .verdict = true},
        {.name = "19200 bps, two stop bits, no flow control", .cue = "d",
         .line = Line{19200, true, Flow::None}, .verdict = true},
    }};
}  // namespace line_settings

// XOFF holds what is written until XON: the peer hears nothing after the first cue until the
// Windows side lets the second go.
namespace escape {
inline const Step kBeforeXoff{.name = "written before XOFF; nothing more while XOFF holds the line",
                              .cue = "w", .quietMs = 300};
inline const Step kReleasedByXon{.name = "written during XOFF, sent on XON", .cue = "x",
                                 .verdict = true};
inline const Script kScript{"Com1.EscapeFunctionsDriveTheLines", {kBeforeXoff, kReleasedByXon}};
}  // namespace escape

namespace wait_event {
inline const Step kHello{.name = "bytes while a wait is outstanding", .cue = "r", .reply = "hello"};
inline const Step kLate{.name = "bytes while no wait is outstanding", .cue = "s", .reply = "late"};
inline const Script kScript{"Com1.WaitCommEventReportsReceivedBytes", {kHello, kLate}};
}  // namespace wait_event

namespace transfers {
inline const Step kEcho{.name = "the pattern there and back", .cue = Pattern(kBulkSize),
                        .reply = Pattern(kBulkSize), .timeoutMs = 30000};
inline const Script kScript{"Com1.TransfersEveryByteValueBothWays", {kEcho}};
}  // namespace transfers

// The Windows side alone: the line stays silent.
namespace release_wait {
inline const Script kScript{"Com1.MaskOfNothingAndCloseReleaseAPendingWait", {}};
}  // namespace release_wait

namespace pending_read {
inline const Step kData{.name = "completes the pending read", .cue = "p", .reply = "data"};
inline const Step kJunk{.name = "queued, then purged", .cue = "q", .reply = "junk"};
inline const Step kMore{.name = "after the purge", .cue = "t", .reply = "more"};
inline const Script kScript{"Com1.PendingReadAndPurgedInputQueue", {kData, kJunk, kMore}};
}  // namespace pending_read

// The board unplugged under a pending wait; the Windows side needs nothing more of the peer.
namespace hang_up {
inline const Step kUnplug{.name = "the board unplugged under a pending wait", .cue = "u",
                          .unplug = true};
inline const Script kScript{"Com1.HangUpUnderAPendingWait", {kUnplug}};
}  // namespace hang_up

}  // namespace device

// The port component on Com1 (win_comm_tests.exe).
namespace comm {

namespace open_close {
inline const Step kOpened{.name = "opened at 57600 bps, one stop bit", .cue = "a",
                          .line = Line{57600, false, std::nullopt}, .verdict = true};
inline const Step kTwoStopBits{.name = "two stop bits set on the open port", .cue = "b",
                               .line = Line{57600, true, std::nullopt}, .verdict = true};
inline const Step kOpenedTwice{.name = "still open after a second Open", .cue = "c",
                               .verdict = true};
inline const Step kFourDataBits{.name = "still open after four data bits were refused",
                                .cue = "d", .verdict = true};
inline const Script kScript{"Component.OpenAppliesTheSettingsAndCloseReleasesTheDevice",
                            {kOpened, kTwoStopBits, kOpenedTwice, kFourDataBits}};
}  // namespace open_close

namespace receive {
inline const Step kLine{.name = "a line", .cue = "r", .reply = "hello world\r"};
inline const Step kBulk{.name = "the pattern", .reply = Pattern(kBulkSize), .timeoutMs = 30000};
inline const Script kScript{"Component.ReceivesThroughOnRxChar", {kLine, kBulk}};
}  // namespace receive

namespace write {
inline const Step kBulk{.name = "the pattern in one write", .cue = Pattern(kBulkSize),
                        .timeoutMs = 30000};
inline const Step kSingleBytes{.name = "every byte value, one write each", .cue = EveryByteValue(),
                               .verdict = true};
inline const Script kScript{"Component.WritesEveryByteValue", {kBulk, kSingleBytes}};
}  // namespace write

// The board stops taking bytes for 1.5 s just as a long write begins: the write waits for the
// line, then every byte arrives as it was written.
namespace stalled_write {
inline const Step kReady{.name = "about to write", .cue = "h"};
inline const Step kHeld{.name = "the pattern in one write, the line held first", .holdMs = 1500,
                        .cue = Pattern(kBulkSize), .verdict = true, .timeoutMs = 30000};
inline const Script kScript{"Component.StalledWriteWaitsAsleep", {kReady, kHeld}};
}  // namespace stalled_write

namespace reopen {
inline const Step kFirst{.name = "first open", .cue = "1", .reply = "first"};
inline const Step kSecond{.name = "second open; the handler closes the port", .cue = "2",
                          .reply = "second"};
inline const Step kThird{.name = "third open", .cue = "3", .reply = "third"};
inline const Script kScript{"Component.CloseThenOpenAndCloseFromAHandler", {kFirst, kSecond, kThird}};
}  // namespace reopen

namespace modem {
inline const Step kDone{.name = "modem lines and escape functions done", .cue = "m",
                        .verdict = true};
inline const Script kScript{"Component.ModemLinesAndEscapeFunctions", {kDone}};
}  // namespace modem

// Unplugged while the worker waits, and a new board under the same name two seconds later.
namespace unplug {
inline const Step kUnplug{.name = "the board unplugged while the port waits", .cue = "u",
                          .unplug = true, .replugAfterMs = 2000};
inline const Step kBack{.name = "the port opened again by name", .cue = "r", .reply = "back",
                        .timeoutMs = 20000};
inline const Script kScript{"Component.UnplugAndReplug", {kUnplug, kBack}};
}  // namespace unplug

// Unplugged in the middle of a transfer: the peer hears the start of a stream far longer than
// the pty can hold, so the Windows side is still writing when the board goes.
namespace unplug_mid_transfer {
inline constexpr std::size_t kStreamSize = 1024 * 1024;  // written as Pattern(kStreamSize)
inline const Step kUnplug{.name = "the start of a long stream heard, then the board unplugged",
                          .cue = Pattern(1024), .unplug = true};
inline const Script kScript{"Component.UnplugInTheMiddleOfATransfer", {kUnplug}};
}  // namespace unplug_mid_transfer

}  // namespace comm

}  // namespace flashmon::wintest
