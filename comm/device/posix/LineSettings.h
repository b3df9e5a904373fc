// The device control block (DCB) on termios: line rate, character format, parity checking
// and flow control.
#pragma once

#include <termios.h>

#include "device/wintypes.h"

namespace flashmon::device::posix {

// Raw mode for a freshly opened serial device: no echo, no line editing, no translation,
// the receiver on, modem control lines ignored for opening.
bool MakeRaw(int fd);

// The code (0, or 87) that SetCommState gives for dcb before it touches the device.
DWORD CheckControlBlock(const DCB& dcb);

// The termios for dcb on top of base: character format, parity, flow control, XON/XOFF
// characters, and the speed when the rate is one of the Bnnn constants (standardRate).
termios ToTermios(const DCB& dcb, const termios& base, bool& standardRate);

// Overlays the settings held in t (with rate in bits per second) on dcb, keeping dcb's own
// values where t agrees with them. A virtual line keeps dcb's rate and character format.
void FromTermios(const termios& t, unsigned rate, bool virtualLine, DCB& dcb);

// A pseudo-terminal has no wire: its driver keeps a rate and format of its own (8 bits, no
// parity), so there the rate and character format are only recorded, as on any virtual
// serial port.
bool IsVirtualLine(int fd);

// Applies dcb to the device. A setting the device does not take (the driver changes it or
// refuses it) restores the previous settings and answers ERROR_INVALID_PARAMETER; other
// failures answer the errno's code. 0 on success.
DWORD ApplyControlBlock(int fd, const DCB& dcb, bool virtualLine);

// Overlays what the device now runs (rate, format, parity, flow control, XON/XOFF
// characters) on dcb, keeping dcb's own values where the device agrees with them.
bool ReadControlBlock(int fd, bool virtualLine, DCB& dcb);

}  // namespace flashmon::device::posix
