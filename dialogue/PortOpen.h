// Opening the board's port for a face (the window, the headless run), and what the port cannot
// do, in words a user can act on.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "Comm.h"

namespace flashmon {

// Why an open came back with words instead of an open port.
enum class TOpenRefusal : std::uint8_t {
    None,
    NotSerial,    // the device opens but takes no serial settings
    FlowControl,  // the port cannot carry the flow control chosen (no modem lines to report CTS)
};

// Opens Port. A device that opens but is no serial port (it refuses the serial settings as not
// its function: /dev/null, a printer), or a port that cannot report the modem line the chosen
// flow control waits on (raw TCP; an RFC 2217 server that tells no modem lines), is closed again,
// and why is returned in words a user can act on, the kind of refusal in Refusal when given.
// Empty otherwise: the port is open, or could not be opened at all (device::ExplainOpenFailure
// tells why). Any other refusal is raised as Open raises it.
std::string OpenSerialPort(TComm& Port, TOpenRefusal* Refusal = nullptr);

// When Error, raised by the component for a line control of Port (DTR, RTS, a break), says the
// port cannot do it at all, why; empty for any other failure.
std::string CannotDriveLines(const TComm& Port, const std::exception& Error);
// The same for a change of flow control to CTS or DSR (SetCommState refused).
std::string CannotCarryFlow(const TComm& Port, const std::exception& Error);

}  // namespace flashmon
