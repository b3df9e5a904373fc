// The line's speed, framing and flow control as a user writes and reads them: "57600",
// "8N1", "rtscts", and the port's settings in one short text ("115200 7E1 RTS/CTS"). Shared
// by the command line, the window's Port menu and status bar, and the headless run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Comm.h"

namespace flashmon {

struct TFraming {
    TDataBits DataBits = TDataBits::da8;
    TParity Parity = TParity::paNone;
    TStopBits StopBits = TStopBits::sb10;
    friend bool operator==(const TFraming&, const TFraming&) = default;
};

// What a user chose for the line; an empty field keeps the port's design (57600 8N1).
struct TLineChoices {
    std::optional<std::uint32_t> Rate;
    std::optional<TFraming> Framing;
    std::optional<TFlowControl> Flow;
    bool Empty() const { return !Rate && !Framing && !Flow; }
};

// A rate in bits per second: digits only, above 0, at most 4294967295.
std::optional<std::uint32_t> ParseRate(std::string_view Text);
// Data bits 5-8, parity N, O, E, M or S (either case), stop bits 1, 1.5 or 2: "8N1", "7e2",
// "5N1.5".
std::optional<TFraming> ParseFraming(std::string_view Text);
// "none", "rtscts" or "xonxoff".
std::optional<TFlowControl> ParseFlow(std::string_view Text);

std::string FramingText(const TFraming& Framing);
// The name ParseFlow takes.
std::string FlowName(TFlowControl Flow);
// As a user reads it: "RTS/CTS", "XON/XOFF", "DTR/DSR"; empty for none (fcDefault leaves the
// device's, which is none as the port is opened raw).
std::string FlowText(TFlowControl Flow);

TFraming FramingOf(const TComm& Port);
// "57600 8N1", with the flow control after it when there is one: "115200 8N1 RTS/CTS".
std::string LineSettingsText(const TComm& Port);

// Applies what was chosen to Port (applied at once when it is open).
void ApplyLineChoices(TComm& Port, const TLineChoices& Choices);

}  // namespace flashmon
