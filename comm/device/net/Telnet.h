// The Telnet framing of a network serial port: data bytes with IAC (0xFF) doubled, option
// negotiation (WILL/WONT/DO/DONT) and subnegotiations (IAC SB option ... IAC SE), and the
// COM-PORT-OPTION vocabulary that carries line settings, modem lines and purges (RFC 2217).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flashmon::device::net {

using Bytes = std::vector<std::uint8_t>;

namespace telnet {
inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kIac = 255;

inline constexpr std::uint8_t kBinary = 0;
inline constexpr std::uint8_t kEcho = 1;
inline constexpr std::uint8_t kSuppressGoAhead = 3;
inline constexpr std::uint8_t kComPort = 44;
}  // namespace telnet

// COM-PORT-OPTION commands as the client sends them; the server answers with the same code
// plus kServerOffset.
namespace comport {
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kNotifyLineState = 6;
inline constexpr std::uint8_t kNotifyModemState = 7;
inline constexpr std::uint8_t kFlowControlSuspend = 8;
inline constexpr std::uint8_t kFlowControlResume = 9;
inline constexpr std::uint8_t kSetLineStateMask = 10;
inline constexpr std::uint8_t kSetModemStateMask = 11;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerOffset = 100;

// kSetControl values
inline constexpr std::uint8_t kNoFlowControl = 1;
inline constexpr std::uint8_t kXonXoffFlowControl = 2;
inline constexpr std::uint8_t kHardwareFlowControl = 3;
inline constexpr std::uint8_t kBreakOn = 5;
inline constexpr std::uint8_t kBreakOff = 6;
inline constexpr std::uint8_t kDtrOn = 8;
inline constexpr std::uint8_t kDtrOff = 9;
inline constexpr std::uint8_t kRtsOn = 11;
inline constexpr std::uint8_t kRtsOff = 12;

// kPurgeData values: the server's buffer of bytes from the line, of bytes to it, or both.
inline constexpr std::uint8_t kPurgeReceive = 1;
inline constexpr std::uint8_t kPurgeTransmit = 2;

// kNotifyModemState bits
inline constexpr std::uint8_t kModemCd = 0x80;
inline constexpr std::uint8_t kModemRi = 0x40;
inline constexpr std::uint8_t kModemDsr = 0x20;
inline constexpr std::uint8_t kModemCts = 0x10;
inline constexpr std::uint8_t kModemDeltaCd = 0x08;
inline constexpr std::uint8_t kModemRiTrailingEdge = 0x04;
inline constexpr std::uint8_t kModemDeltaDsr = 0x02;
inline constexpr std::uint8_t kModemDeltaCts = 0x01;

// kNotifyLineState bits
inline constexpr std::uint8_t kLineBreak = 0x10;
inline constexpr std::uint8_t kLineFraming = 0x08;
inline constexpr std::uint8_t kLineParity = 0x04;
inline constexpr std::uint8_t kLineOverrun = 0x02;
}  // namespace comport

// What the decoder finds in the byte stream, in order.
class TelnetSink {
public:
    virtual ~TelnetSink() = default;
    virtual void Data(const std::uint8_t* bytes, std::size_t count) = 0;
    // verb is WILL, WONT, DO or DONT.
    virtual void Negotiation(std::uint8_t verb, std::uint8_t option) = 0;
    // The payload between IAC SB option and IAC SE, doubled IACs undone.
    virtual void Subnegotiation(std::uint8_t option, const Bytes& payload) = 0;
};

// Splits a received stream into data, negotiations and subnegotiations. Any split of the
// stream across Feed calls gives the same result as feeding it whole.
class TelnetDecoder {
public:
    // No COM-PORT-OPTION message comes near this; a longer payload is read past and dropped,
    // and never held beyond it.
    static constexpr std::size_t kMaxSubnegotiation = 512;

    void Feed(const std::uint8_t* bytes, std::size_t count, TelnetSink& sink);
    // The payload bytes held for a subnegotiation not yet ended.
    std::size_t Held() const { return sb_.size(); }

private:
    // The byte after an IAC that is neither a doubled IAC nor (inside SB) SE.
    void Command(std::uint8_t c);
    void KeepSubnegotiationByte(std::uint8_t c);

    enum class State { Data, Iac, Option, SbOption, SbData, SbIac };
    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::uint8_t sbOption_ = 0;
    bool sbOverflow_ = false;
    Bytes sb_;
};

// Appends count data bytes to out with every IAC doubled.
void AppendEscaped(Bytes& out, const std::uint8_t* bytes, std::size_t count);
// IAC verb option.
void AppendNegotiation(Bytes& out, std::uint8_t verb, std::uint8_t option);
// IAC SB option payload IAC SE, the payload escaped.
void AppendSubnegotiation(Bytes& out, std::uint8_t option, const Bytes& payload);
// One COM-PORT-OPTION command with its value bytes.
void AppendComPort(Bytes& out, std::uint8_t command, const Bytes& value);

}  // namespace flashmon::device::net
