// Resetting a board whose reset is wired to one of the port's modem output lines: the line is
// held low for a moment, then raised again. The headless run (--reset-dtr) and the window's
// Line menu pulse the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Comm.h"

namespace flashmon {

enum class TResetLine : std::uint8_t { DTR, RTS };

// How long the line stays low: long enough for a reset circuit to see it, short enough not to
// keep a board that boots at once waiting.
inline constexpr int ResetPulseLowMs = 100;

// "DTR" or "RTS".
const char* ResetLineName(TResetLine Line);

// Drives Line high (asserted) or low on Port; raises as the component does when it cannot.
void SetResetLine(TComm& Port, TResetLine Line, bool High);

// Runs Then after Ms milliseconds, on the caller's thread (the face's event loop).
using TAfter = std::function<void(int Ms, std::function<void()> Then)>;

// Pulses Line: low now (raises as the component does when that fails), high again
// ResetPulseLowMs later through After, if Port is still open then. A failure to raise it again
// goes to RaiseFailed with the component's words; Done, if given, runs once the pulse is over
// either way.
void PulseResetLine(TComm& Port, TResetLine Line, const TAfter& After,
                    std::function<void(const std::string& Why)> RaiseFailed,
                    std::function<void()> Done = {});

}  // namespace flashmon
