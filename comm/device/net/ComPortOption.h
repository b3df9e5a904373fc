// The Telnet side of an RFC 2217 connection: which options we and the server have agreed on,
// the COM-PORT option's state (the server's modem and line state, its flow-control holds, the
// output lines as last set, whether a control block waits for the option) and the messages
// that carry the control block and line changes to the server.
//
// It only keeps state and makes messages; the network device (NetDevice) queues and sends
// them, and calls it with its port's mutex held.
#pragma once

#include <cstdint>
#include <optional>

#include "Telnet.h"
#include "device/wintypes.h"

namespace flashmon::device::net {

class ComPortOption {
public:
    // The negotiation that opens the connection: binary both ways, no go-aheads, COM-PORT.
    // What it asks for is then on: the server's answers need no reply.
    Bytes Hello();

    // The server's verb (WILL, WONT, DO, DONT) for option: our answer, if any, goes to reply.
    // True when the server has just accepted the COM-PORT option while a control block waits
    // for it (Settings).
    bool Negotiate(std::uint8_t verb, std::uint8_t option, Bytes& reply);

    // What a subnegotiation from the server tells: events, line errors (CE_*), and whether
    // the server let the output go on again.
    struct Notice {
        DWORD events = 0;
        DWORD errors = 0;
        bool resumed = false;
    };
    Notice Notify(std::uint8_t option, const Bytes& payload);

    // SetCommState: the output lines as dcb sets them.
    void TakeLines(const DCB& dcb);
    // The messages that set the line as dcb says, to out; from now on a control block is
    // wanted. False (nothing made) while the option is not on: Negotiate says when it is.
    bool Settings(const DCB& dcb, Bytes& out);
    // The SET-CONTROL value of an escape function other than SETXON/SETXOFF; nothing for
    // one that has none.
    static std::optional<std::uint8_t> ControlOf(DWORD function);
    // An escape function's SET-CONTROL value was asked for: DTR and RTS are kept for the next
    // control block.
    void NoteControl(std::uint8_t control);

    bool Active() const { return active_; }
    // The server has answered our offer of the COM-PORT option, taking it (Active) or not.
    bool Answered() const { return answered_; }
    // The server has told the modem lines at least once: CTS and DSR mean something.
    bool ModemKnown() const { return modemKnown_; }
    // The server's FLOWCONTROL-SUSPEND holds our output until its FLOWCONTROL-RESUME.
    bool Suspended() const { return suspended_; }
    // The modem lines as the server last told them (MS_* bits).
    DWORD ModemStatus() const;
    // Output held by CTS flow control, as dcb sets it; never on a CTS the server has not told.
    bool CtsHolds(const DCB& dcb) const;

private:
    bool active_ = false;
    bool answered_ = false;
    bool modemKnown_ = false;
    bool localBinary_ = false, remoteBinary_ = false, localSga_ = false, remoteSga_ = false;
    bool settingsWanted_ = false;  // a control block to send once the option is on
    bool dtrOn_ = true, rtsOn_ = true;
    bool suspended_ = false;
    std::uint8_t modemState_ = 0;
};

}  // namespace flashmon::device::net
