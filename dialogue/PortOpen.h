// Opening the board's port for a face (the window, the headless run).
#pragma once

#include <string>

#include "Comm.h"

namespace flashmon {

// Opens Port. A device that opens but is no serial port (it refuses the serial settings as not
// its function: /dev/null, a printer) is closed again, and why is returned in words a user can
// act on. Empty otherwise: the port is open, or could not be opened at all
// (device::ExplainOpenFailure tells why). Any other refusal is raised as Open raises it.
std::string OpenSerialPort(TComm& Port);

}  // namespace flashmon
