/*
 * Sends a file one packet at a time, holding each until the receiver acknowledges it. Start queues
 * the send-init, and bytes coming in pass through the packet reader to TakeAck, which resends the
 * current packet or calls Next to build the following one. Tick covers silence by resending after
 * the wait. FCurrent holds the framed packet so a resend is identical, and FOffset moves on only
 * when its data has been acknowledged. Once the state is Ended, input and ticks do nothing.
 */
#include "Kermit.h"

#include <algorithm>

#include "Checks.h"

namespace flashmon::protocols {

namespace {
// Makes a number from 0 to 94 a printable character, so 5 travels as '%' (37).
constexpr char ToChar(int Value) { return static_cast<char>(Value + 32); }
// The reverse. A character below the space gives a negative number, so callers check or clamp the
// result where the range matters.
constexpr int UnChar(char Value) { return static_cast<std::uint8_t>(Value) - 32; }
}  // namespace

namespace kermit {

namespace {
constexpr char kMark = 0x01;
constexpr char kQctl = '#';
// Flipping bit 6 is its own inverse, so Encode and Decode share it: CR (0x0D) becomes 'M' (0x4D)
// and 'M' becomes CR.
constexpr char Ctl(char Value) { return static_cast<char>(Value ^ 64); }
int CheckLength(int Type) { return Type == 2 ? 2 : Type == 3 ? 3 : 1; }
bool IsControl(unsigned Low7) { return Low7 < 32 || Low7 == 127; }
}  // namespace

// Data must already be prefixed by Encode and short enough to keep LEN within 94. LEN counts SEQ,
// TYPE, the data and the check, so an empty packet with a 1-character check has LEN 3, sent as
// '#'. The check is taken from LEN on, without the mark.
std::string MakePacket(int Seq, char Type, std::string_view Data, int CheckType) {
    std::string body;
    body.push_back(ToChar(static_cast<int>(Data.size()) + 2 + CheckLength(CheckType)));
    body.push_back(ToChar(Seq % 64));
    body.push_back(Type);
    body.append(Data);
    return kMark + body + KermitCheck(body, CheckType);
}

// Builds up FBuffer over many calls. The result is empty while a packet is still being collected.
TPacketReader::TResult TPacketReader::Take(char Byte) {
    TResult result;
    if (Byte == kMark) {
        // A new mark starts over, whatever came before it.
        result.Bad = FInPacket;
        FInPacket = true;
        FBuffer.clear();
        FWants = 0;
        return result;
    }
    // Anything between packets, such as line ends or console text, is dropped until the next mark.
    if (!FInPacket) return result;
    FBuffer.push_back(Byte);
    if (FBuffer.size() == 1) {
        const int len = UnChar(Byte);
        // Short packets only (we offer no long ones): LEN counts SEQ, TYPE and the check.
        if (len < 2 + CheckLength(FCheckType) || len > 94) {
            FInPacket = false;
            result.Bad = true;
            return result;
        }
        // LEN does not count itself, hence the 1: a LEN of 3 means 4 characters in the buffer.
        FWants = 1 + static_cast<std::size_t>(len);
        return result;
    }
    if (FBuffer.size() < FWants) return result;
    FInPacket = false;
    const std::size_t checkLength = static_cast<std::size_t>(CheckLength(FCheckType));
    const std::string_view body = std::string_view(FBuffer).substr(0, FBuffer.size() - checkLength);
    const std::string_view check = std::string_view(FBuffer).substr(FBuffer.size() - checkLength);
    if (KermitCheck(body, FCheckType) != check) {
        result.Bad = true;
        return result;
    }
    // The lowest LEN accepted above guarantees that SEQ and TYPE are present.
    const int seq = UnChar(FBuffer[1]);
    if (seq < 0 || seq > 63) {
        result.Bad = true;
        return result;
    }
    // The first three characters of the body are LEN, SEQ and TYPE; for a packet without data the
    // rest is empty.
    result.Packet = TPacket{seq, FBuffer[2], std::string(body.substr(3))};
    return result;
}

// Qbin of 0 means no 8th-bit prefixing, and high bytes then go out as they are. With '&' in use,
// 0x8D becomes "&#M": '&' for the high bit, then the prefixed CR. Taken tells the caller how far
// to advance, as the output may be longer than the input.
std::string Encode(std::string_view Bytes, std::size_t Room, char Qbin, std::size_t& Taken) {
    std::string out;
    Taken = 0;
    for (const char raw : Bytes) {
        std::string piece;
        auto byte = static_cast<unsigned char>(raw);
        if (Qbin && (byte & 0x80)) {
            piece.push_back(Qbin);
            byte &= 0x7F;
        }
        // Masked so that 0x80 to 0x9F and 0xFF are treated as control characters as well when the
        // high bit was not stripped above.
        const unsigned low = byte & 0x7F;
        const char ch = static_cast<char>(byte);
        if (IsControl(low)) {
            piece.push_back(kQctl);
            piece.push_back(Ctl(ch));
        } else if (low == static_cast<unsigned char>(kQctl) || (Qbin && low == static_cast<unsigned char>(Qbin))) {
            piece.push_back(kQctl);
            piece.push_back(ch);
        } else {
            piece.push_back(ch);
        }
        // A byte's prefixes are never split from it across packets. A byte needs at most 3
        // characters, so a Room of 3 or more always makes progress.
        if (out.size() + piece.size() > Room) break;
        out += piece;
        ++Taken;
    }
    return out;
}

std::string Decode(std::string_view Data, char Qbin) {
    std::string out;
    for (std::size_t i = 0; i < Data.size(); ++i) {
        unsigned char high = 0;
        // A prefix at the very end has nothing to apply to and is kept as an ordinary character.
        if (Qbin && Data[i] == Qbin && i + 1 < Data.size()) {
            high = 0x80;
            ++i;
        }
        char ch = Data[i];
        if (ch == kQctl && i + 1 < Data.size()) {
            ch = Data[++i];
            const unsigned low = static_cast<unsigned char>(ch) & 0x7F;
            // A prefixed prefix stands for itself, so "##" gives '#', while "#M" gives CR.
            if (low != static_cast<unsigned char>(kQctl) && !(Qbin && low == static_cast<unsigned char>(Qbin)))
                ch = Ctl(ch);
        }
        out.push_back(static_cast<char>(static_cast<unsigned char>(ch) | high));
    }
    return out;
}

}  // namespace kermit

using namespace kermit;

namespace {
// What we offer: packets up to 94, a 5 s time-out, no padding, CR to end packets, '#' to
// prefix control characters, 8th-bit prefixing if the receiver wants it, the 1-character check.
const std::string kOurInit = {ToChar(94), ToChar(5), ToChar(0), '@', ToChar('\r'), '#', 'Y', '1'};
// The letters 'Y' and 'N' fall outside both ranges, so such an answer in the prefix field leaves
// 8th-bit prefixing off.
bool IsPrefix(char Ch) { return (Ch >= 33 && Ch <= 62) || (Ch >= 96 && Ch <= 126); }
}  // namespace

// Any folder part of Name is cut at either kind of slash, so the receiver sees the bare name; one
// that ends in a slash leaves nothing and falls back to the default.
TKermitSender::TKermitSender(std::string Data, std::string Name, TKermitTimes Times)
    : FData(std::move(Data)), FName(std::move(Name)), FTimes(Times) {
    FTotal = static_cast<std::int64_t>(FData.size());
    const auto slash = FName.find_last_of("/\\");
    if (slash != std::string::npos) FName.erase(0, slash + 1);
    if (FName.empty()) FName = "image.bin";
}

void TKermitSender::Start(TMs Now) {
    FState = TState::Init;
    FSeq = 0;
    SendPacket('S', kOurInit, Now);
}

// Data comes in ready for the wire. Resetting FTries gives each new packet its own full count of
// tries, and the packet is stored whole for SendCurrent to repeat.
void TKermitSender::SendPacket(char Type, std::string Data, TMs Now) {
    FCurrent.assign(static_cast<std::size_t>(FNpad), FPadc);
    FCurrent += MakePacket(FSeq, Type, Data, 1);
    FCurrent.push_back(FEol);
    FTries = 0;
    SendCurrent(Now);
}

// Used for the first send and for resends after a NAK or a time-out, which share one count.
// Retries includes the first send: 10 means at most 9 resends.
void TKermitSender::SendCurrent(TMs Now) {
    if (FTries >= FTimes.Retries) {
        Fail(TOutcome::Failed, "The receiver did not acknowledge packet " + std::to_string(FSeq) + " after " +
                                   std::to_string(FTimes.Retries) + " tries, " + std::to_string(FDone) + " of " +
                                   std::to_string(FTotal) + " bytes sent: the transfer was cancelled.",
             true);
        return;
    }
    if (FTries > 0) ++FResends;
    ++FTries;
    Send(FCurrent);
    // Restarts the wait that Tick measures.
    FSince = Now;
}

// Does nothing once the transfer has ended, so a late Stop cannot change the outcome or send
// another packet. With Tell set, an error packet is queued before End, and the caller still has to
// take that output.
void TKermitSender::Fail(TOutcome Outcome, std::string Message, bool Tell) {
    if (FState == TState::Ended) return;
    if (Tell) {
        std::size_t taken = 0;
        // Both texts are plain ASCII and shorter than 40 characters, so they fit whole and need no
        // 8th-bit prefix.
        const std::string text = Encode(Outcome == TOutcome::Stopped ? "Cancelled by the user" : "Too many retries",
                                        40, 0, taken);
        std::string packet(static_cast<std::size_t>(FNpad), FPadc);
        packet += MakePacket((FSeq + 1) % 64, 'E', text, 1);
        packet.push_back(FEol);
        Send(packet);
    }
    FState = TState::Ended;
    End(Outcome, std::move(Message));
}

void TKermitSender::TakeInit(const std::string& Data) {
    // Each field is optional from the end on; a missing one keeps its default.
    auto field = [&](std::size_t Index) -> std::optional<char> {
        if (Index < Data.size() && Data[Index] != ' ') return Data[Index];
        return std::nullopt;
    };
    // The lower bound of 10 leaves 7 characters for data, enough for at least one fully prefixed
    // byte per packet.
    if (const auto maxl = field(0)) FMaxl = std::clamp(UnChar(*maxl), 10, 94);
    // The receiver's time can shorten our wait but not lengthen it: '#' means 3 s, so 5000 ms
    // becomes 3000.
    if (const auto time = field(1); time && UnChar(*time) > 0) FTimes.AckWait = std::min<TMs>(FTimes.AckWait, UnChar(*time) * 1000);
    if (const auto npad = field(2)) FNpad = std::clamp(UnChar(*npad), 0, 16);
    // The padding character comes in control form, so '@' stands for NUL.
    if (const auto padc = field(3)) FPadc = static_cast<char>(*padc ^ 64);
    if (const auto eol = field(4)) FEol = static_cast<char>(UnChar(*eol));
    if (FEol != '\r' && FEol != '\n') FEol = '\r';
    // An 8th-bit prefix that is our control prefix too would make both ambiguous: none then.
    if (const auto qbin = field(6); qbin && IsPrefix(*qbin) && *qbin != '#') FQbin = *qbin;
}

// Called once the current packet is known to have arrived. The sequence number wraps from 63 to 0,
// and the state says what was just acknowledged.
void TKermitSender::Next(TMs Now) {
    FSeq = (FSeq + 1) % 64;
    switch (FState) {
        case TState::Init: {
            FState = TState::File;
            std::size_t taken = 0;
            // Room is FMaxl less SEQ, TYPE and the check, so LEN never exceeds FMaxl: 80 leaves
            // 77. A name too long for that is cut, as taken is not looked at.
            SendPacket('F', Encode(FName, static_cast<std::size_t>(FMaxl - 3), FQbin, taken), Now);
            return;
        }
        case TState::File:
        case TState::Data:
            // In the File state the acknowledged packet was the name, so no data is counted yet.
            // An empty file goes from there straight to 'Z'.
            if (FState == TState::Data) {
                FOffset += FTaking;
                FDone = static_cast<std::int64_t>(FOffset);
            }
            if (FOffset < FData.size()) {
                FState = TState::Data;
                std::string data = Encode(std::string_view(FData).substr(FOffset), static_cast<std::size_t>(FMaxl - 3),
                                          FQbin, FTaking);
                SendPacket('D', std::move(data), Now);
                return;
            }
            FState = TState::Eof;
            SendPacket('Z', {}, Now);
            return;
        case TState::Eof:
            FState = TState::Break;
            SendPacket('B', {}, Now);
            return;
        case TState::Break:
            FState = TState::Ended;
            End(TOutcome::Completed, {});
            return;
        case TState::Ended:
            return;
    }
}

// Acts on a whole, checked packet. An error packet ends the transfer in any state;
// acknowledgements count by their sequence number.
void TKermitSender::TakeAck(const TPacket& Packet, TMs Now) {
    if (Packet.Type == 'E') {
        FState = TState::Ended;
        End(TOutcome::PeerCancelled, "The receiver cancelled the transfer after " + std::to_string(FDone) + " of " +
                                         std::to_string(FTotal) + " bytes: \"" + Decode(Packet.Data, FQbin) + "\".");
        return;
    }
    const int next = (FSeq + 1) % 64;
    if (Packet.Type == 'Y' && Packet.Seq == FSeq) {
        // Has to come before Next, which builds the name packet with the limit, prefix, padding
        // and line end agreed here.
        if (FState == TState::Init) TakeInit(Packet.Data);
        // A receiver that wants the file no more says so in the data packets' acknowledgement.
        if (FState == TState::Data && !Packet.Data.empty() && (Packet.Data[0] == 'X' || Packet.Data[0] == 'Z')) {
            FState = TState::Ended;
            End(TOutcome::PeerCancelled, "The receiver asked to stop the file after " + std::to_string(FDone) +
                                             " of " + std::to_string(FTotal) + " bytes.");
            return;
        }
        Next(Now);
        return;
    }
    // A NAK for the next packet says the current one arrived.
    if (Packet.Type == 'N' && Packet.Seq == next && FState != TState::Init) {
        Next(Now);
        return;
    }
    if (Packet.Type == 'N' && Packet.Seq == FSeq) SendCurrent(Now);
    // Anything else (an old acknowledgement again) is let pass.
}

// Broken packets are ignored here; if the acknowledgement was lost in one, the time-out in Tick
// sends the packet again. The state is checked per byte because an earlier byte may have ended the
// transfer.
void TKermitSender::Input(std::string_view Bytes, TMs Now) {
    for (const char byte : Bytes) {
        if (FState == TState::Ended) return;
        const auto result = FReader.Take(byte);
        if (result.Packet) TakeAck(*result.Packet, Now);
    }
}

void TKermitSender::Tick(TMs Now) {
    if (FState == TState::Ended) return;
    if (Now - FSince < FTimes.AckWait) return;
    // Checked here ahead of SendCurrent so that silence ends as TimedOut, while repeated NAKs end
    // as Failed. With 10 tries and a 5 s wait, that is 50 s after the first send.
    if (FTries >= FTimes.Retries) {
        Fail(TOutcome::TimedOut, FState == TState::Init
                                     ? "The receiver never answered (no answer to the send-init in " +
                                           std::to_string(FTimes.Retries) +
                                           " tries): nothing was sent. Start the receive on the board first."
                                     : "The receiver stopped answering after " + std::to_string(FDone) + " of " +
                                           std::to_string(FTotal) + " bytes: the transfer was cancelled.",
             true);
        return;
    }
    SendCurrent(Now);
}

void TKermitSender::Stop(TMs) {
    Fail(TOutcome::Stopped, "Transfer stopped by the user after " + std::to_string(FDone) + " of " +
                                std::to_string(FTotal) + " bytes; the receiver was told (an error packet).",
         true);
}

}  // namespace flashmon::protocols
