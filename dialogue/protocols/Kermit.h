// Kermit, sending one file as a boot loader's binary receive takes it: Send-Init (S) with our
// parameters, the file's name (F), its data (D), end of file (Z) and end of transmission (B),
// each acknowledged (Y) before the next, in short packets with the 1-character block check and
// control-character prefixing; 8th-bit prefixing only when the receiver asks for it.
#pragma once

#include <optional>
#include <string>

#include "Engine.h"

namespace flashmon::protocols {

namespace kermit {

struct TPacket {
    int Seq = 0;
    char Type = 0;
    std::string Data;  // as on the wire, still prefixed
};

// Finds packets in what the other side sends: each starts at SOH; one whose length or block
// check is wrong is reported as bad (so the sender may try again) and skipped.
class TPacketReader {
public:
    explicit TPacketReader(int CheckType = 1) : FCheckType(CheckType) {}
    void SetCheckType(int CheckType) { FCheckType = CheckType; }
    struct TResult {
        std::optional<TPacket> Packet;
        bool Bad = false;  // a broken packet was skipped
    };
    // Takes one byte; a packet (or a broken one) is complete when the result says so.
    TResult Take(char Byte);

private:
    int FCheckType;
    std::string FBuffer;  // from LEN on
    bool FInPacket = false;
    std::size_t FWants = 0;
};

// The packet with the block check of Type, framed (SOH first), without EOL.
std::string MakePacket(int Seq, char Type, std::string_view Data, int CheckType);

// Data prefixed as the packet's data field: control characters as QCTL + the character with
// bit 6 flipped, QCTL (and QBIN when in use) prefixed themselves; with Qbin set, bytes with the
// 8th bit as QBIN + the rest. Takes as many bytes of Bytes as fit in Room characters.
std::string Encode(std::string_view Bytes, std::size_t Room, char Qbin, std::size_t& Taken);
// The reverse, for a receiver's packets (its error text); bad prefixes are kept as they came.
std::string Decode(std::string_view Data, char Qbin);

}  // namespace kermit

struct TKermitTimes {
    TMs AckWait = 5000;  // until the receiver's TIME says otherwise
    int Retries = 10;
};

class TKermitSender : public TEngine {
public:
    TKermitSender(std::string Data, std::string Name, TKermitTimes Times = {});
    void Start(TMs Now) override;
    void Input(std::string_view Bytes, TMs Now) override;
    void Tick(TMs Now) override;
    void Stop(TMs Now) override;
    char EighthBitPrefix() const { return FQbin; }
    int PacketLimit() const { return FMaxl; }

private:
    enum class TState : std::uint8_t { Init, File, Data, Eof, Break, Ended };
    void SendPacket(char Type, std::string Data, TMs Now);
    void SendCurrent(TMs Now);
    void Next(TMs Now);
    void TakeAck(const kermit::TPacket& Packet, TMs Now);
    void TakeInit(const std::string& Data);
    void Fail(TOutcome Outcome, std::string Message, bool Tell);

    std::string FData;
    std::string FName;
    TKermitTimes FTimes;
    kermit::TPacketReader FReader;
    TState FState = TState::Init;
    int FSeq = 0;
    std::string FCurrent;  // the packet being tried, framed, with EOL
    std::size_t FOffset = 0;
    std::size_t FTaking = 0;  // data bytes in the packet being tried
    int FTries = 0;
    TMs FSince = 0;
    // What the receiver asked for in its Send-Init acknowledgement.
    int FMaxl = 80;
    char FEol = '\r';
    int FNpad = 0;
    char FPadc = 0;
    char FQbin = 0;
};

}  // namespace flashmon::protocols
