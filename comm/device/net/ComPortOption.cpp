// The Telnet option state of an RFC 2217 connection: negotiation, the server's notifications,
// and the COM-PORT messages of a control block and of the escape functions.
#include "ComPortOption.h"

namespace flashmon::device::net {

namespace {

// NOPARITY, and a value not listed, goes out as 1 and not 0: in RFC 2217 a zero asks the server
// for its present setting and changes nothing.
std::uint8_t ParityCode(BYTE parity) {
    switch (parity) {
    case ODDPARITY: return 2;
    case EVENPARITY: return 3;
    case MARKPARITY: return 4;
    case SPACEPARITY: return 5;
    default: return 1;
    }
}

// The Windows numbering differs from the RFC's, so the value cannot be passed through:
// ONE5STOPBITS, 1 in the Windows API, goes out as 3.
std::uint8_t StopCode(BYTE stopBits) {
    switch (stopBits) {
    case TWOSTOPBITS: return 2;
    case ONE5STOPBITS: return 3;
    default: return 1;
    }
}

}  // namespace

// Belongs ahead of the first Negotiate: with the four flags still false, a server's DO or WILL for
// these options would draw a second answer. COM-PORT gets no flag here, as active_ waits for the
// server's DO.
Bytes ComPortOption::Hello() {
    Bytes hello;
    AppendNegotiation(hello, telnet::kWill, telnet::kBinary);
    AppendNegotiation(hello, telnet::kDo, telnet::kBinary);
    AppendNegotiation(hello, telnet::kWill, telnet::kSuppressGoAhead);
    AppendNegotiation(hello, telnet::kDo, telnet::kSuppressGoAhead);
    AppendNegotiation(hello, telnet::kWill, telnet::kComPort);
    localBinary_ = remoteBinary_ = localSga_ = remoteSga_ = true;  // asked for: answers need no reply
    return hello;
}

// Binary and go-ahead are answered only when their state changes, so two ends cannot acknowledge
// each other without end: after Hello a DO for binary adds nothing to reply, while a DONT clears
// the flag and sends one WONT. An option outside the lists is refused each time it is proposed.
bool ComPortOption::Negotiate(std::uint8_t verb, std::uint8_t option, Bytes& reply) {
    bool accepted = false;
    const bool weOffer = option == telnet::kBinary || option == telnet::kSuppressGoAhead || option == telnet::kComPort;
    const bool theyMay = option == telnet::kBinary || option == telnet::kSuppressGoAhead;  // no echo on a serial line
    // Null for other options. DO reaches *local only after refused options and COM-PORT are dealt
    // with, and WILL reaches *remote only past theyMay; DONT and WONT have no such filter and test
    // the pointer.
    bool* local = option == telnet::kBinary ? &localBinary_ : option == telnet::kSuppressGoAhead ? &localSga_ : nullptr;
    bool* remote = option == telnet::kBinary ? &remoteBinary_ : option == telnet::kSuppressGoAhead ? &remoteSga_ : nullptr;
    switch (verb) {
    case telnet::kDo:
        if (!weOffer) {
            AppendNegotiation(reply, telnet::kWont, option);
        } else if (option == telnet::kComPort) {
            // No reply is made, since Hello has already sent the WILL that this DO answers.
            answered_ = true;
            if (!active_) {
                active_ = true;
                // True only on the step from off to on, so a repeated DO does not send the
                // settings twice. The control block is not kept here: the caller passes it to
                // Settings again.
                accepted = settingsWanted_;
            }
        } else if (!*local) {
            *local = true;
            AppendNegotiation(reply, telnet::kWill, option);
        }
        break;
    case telnet::kDont:
        if (option == telnet::kComPort) {
            answered_ = true;
            active_ = false;  // a plain Telnet server: the line settings stay as they are
        } else if (local && *local) {
            *local = false;
            AppendNegotiation(reply, telnet::kWont, option);
        }
        break;
    case telnet::kWill:
        if (!theyMay) {
            AppendNegotiation(reply, telnet::kDont, option);
        } else if (!*remote) {
            *remote = true;
            AppendNegotiation(reply, telnet::kDo, option);
        }
        break;
    case telnet::kWont:
        if (remote && *remote) {
            *remote = false;
            AppendNegotiation(reply, telnet::kDont, option);
        }
        break;
    default:
        break;
    }
    return accepted;
}

ComPortOption::Notice ComPortOption::Notify(std::uint8_t option, const Bytes& payload) {
    Notice notice;
    if (option != telnet::kComPort || payload.empty()) return notice;
    const std::uint8_t command = payload[0];
    // A message cut short after its command byte counts as value 0.
    const std::uint8_t value = payload.size() > 1 ? payload[1] : 0;
    switch (command) {
    case comport::kServerOffset + comport::kNotifyModemState: {
        // If CTS and DSR were on and now only CTS is, the XOR leaves the DSR bit and EV_DSR is
        // raised. modemState_ starts at 0, so the first notification raises events for the lines
        // that are on.
        const std::uint8_t changed = static_cast<std::uint8_t>(value ^ modemState_);
        // The delta bits report changes between notifications too.
        if ((changed & comport::kModemCts) || (value & comport::kModemDeltaCts)) notice.events |= EV_CTS;
        if ((changed & comport::kModemDsr) || (value & comport::kModemDeltaDsr)) notice.events |= EV_DSR;
        if ((changed & comport::kModemCd) || (value & comport::kModemDeltaCd)) notice.events |= EV_RLSD;
        if ((changed & comport::kModemRi) || (value & comport::kModemRiTrailingEdge)) notice.events |= EV_RING;
        modemState_ = value;
        modemKnown_ = true;
        break;
    }
    case comport::kServerOffset + comport::kNotifyLineState: {
        if (value & comport::kLineBreak) {
            notice.errors |= CE_BREAK;
            notice.events |= EV_BREAK;
        }
        if (value & comport::kLineFraming) notice.errors |= CE_FRAME;
        if (value & comport::kLineParity) notice.errors |= CE_RXPARITY;
        if (value & comport::kLineOverrun) notice.errors |= CE_OVERRUN;
        // A break alone gives EV_BREAK without EV_ERR; a break with a framing error gives both.
        if (notice.errors & ~CE_BREAK) notice.events |= EV_ERR;
        break;
    }
    case comport::kServerOffset + comport::kFlowControlSuspend:
        suspended_ = true;
        break;
    case comport::kServerOffset + comport::kFlowControlResume:
        suspended_ = false;
        notice.resumed = true;
        break;
    default:
        break;  // the answers to our requests: the server's values, nothing to wait for
    }
    return notice;
}

// Settings sends dtrOn_ and rtsOn_, not the block's enable or disable values, so a new block must
// pass through here first. Handshake and toggle modes leave the last state in place.
void ComPortOption::TakeLines(const DCB& dcb) {
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE) dtrOn_ = true;
    if (dcb.fDtrControl == DTR_CONTROL_DISABLE) dtrOn_ = false;
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE) rtsOn_ = true;
    if (dcb.fRtsControl == RTS_CONTROL_DISABLE) rtsOn_ = false;
}

bool ComPortOption::Settings(const DCB& dcb, Bytes& out) {
    // Set before the check on active_, so that a block refused now makes Negotiate return true
    // once the server accepts.
    settingsWanted_ = true;
    if (!active_) return false;  // sent when the server accepts the option
    const DWORD rate = dcb.BaudRate;
    // Highest byte first: 115200 is 0x0001C200 and goes out as 0, 1, 194, 0.
    AppendComPort(out, comport::kSetBaudRate,
                  {static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
                   static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)});
    AppendComPort(out, comport::kSetDataSize, {dcb.ByteSize});
    AppendComPort(out, comport::kSetParity, {ParityCode(dcb.Parity)});
    AppendComPort(out, comport::kSetStopSize, {StopCode(dcb.StopBits)});
    std::uint8_t flow = comport::kNoFlowControl;
    // One value covers both directions and hardware wins: fInX alone selects XON/XOFF, but not
    // beside fOutxCtsFlow.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) flow = comport::kHardwareFlowControl;
    else if (dcb.fOutX || dcb.fInX) flow = comport::kXonXoffFlowControl;
    AppendComPort(out, comport::kSetControl, {flow});
    // The output lines as the control block sets them, or as an escape function last left them.
    if (dcb.fDtrControl != DTR_CONTROL_HANDSHAKE) {
        AppendComPort(out, comport::kSetControl, {dtrOn_ ? comport::kDtrOn : comport::kDtrOff});
    }
    // Under hardware flow control RTS belongs to the handshake, and an explicit on or off would
    // interfere with it.
    if (flow != comport::kHardwareFlowControl && dcb.fRtsControl != RTS_CONTROL_TOGGLE) {
        AppendComPort(out, comport::kSetControl, {rtsOn_ ? comport::kRtsOn : comport::kRtsOff});
    }
    return true;
}

std::optional<std::uint8_t> ComPortOption::ControlOf(DWORD function) {
    switch (function) {
    case SETRTS: return comport::kRtsOn;
    case CLRRTS: return comport::kRtsOff;
    case SETDTR: return comport::kDtrOn;
    case CLRDTR: return comport::kDtrOff;
    case SETBREAK: return comport::kBreakOn;
    case CLRBREAK: return comport::kBreakOff;
    default: return std::nullopt;
    }
}

// Break values match neither test, so a later control block does not repeat a break.
void ComPortOption::NoteControl(std::uint8_t control) {
    if (control == comport::kRtsOn || control == comport::kRtsOff) rtsOn_ = control == comport::kRtsOn;
    if (control == comport::kDtrOn || control == comport::kDtrOff) dtrOn_ = control == comport::kDtrOn;
}

// Built from the level bits alone; 0 before the first notification, which ModemKnown tells apart
// from all lines off.
DWORD ComPortOption::ModemStatus() const {
    DWORD status = 0;
    if (modemState_ & comport::kModemCts) status |= MS_CTS_ON;
    if (modemState_ & comport::kModemDsr) status |= MS_DSR_ON;
    if (modemState_ & comport::kModemRi) status |= MS_RING_ON;
    if (modemState_ & comport::kModemCd) status |= MS_RLSD_ON;
    return status;
}

// Without modemKnown_, the initial 0 would read as CTS off and hold output for good on a server
// that never reports its modem lines.
bool ComPortOption::CtsHolds(const DCB& dcb) const {
    return dcb.fOutxCtsFlow && modemKnown_ && !(modemState_ & comport::kModemCts);
}

}  // namespace flashmon::device::net
