// A hostile board through both XMODEM engines. The first byte picks the kind; the rest is
// what the other side says, in pieces with time passing between them (the second byte of
// each piece: its length; the third: the milliseconds before it, times 50).
//   Receiving (what a board sends us), checked against a scan written from the block format:
//   - every piece handed to the sink is the payload (a prefix, for YMODEM's size) of a block
//     found in the input with the right number, its complement and a valid check, and the
//     pieces' block numbers run 1, 2, 3 ... without a gap or a repeat;
//   - the receiver writes only ACK, NAK, 'C' and CAN;
//   - it completes only if the input holds an EOT (YMODEM: and a header block);
//   - its count is the sum of the pieces.
//   Sending (the board's answers to us): every block written is one of the file's, in order
//   (block n carries bytes (n-1)*128 on, padded with SUB), with a valid check; the count never
//   runs ahead of the ACKs received; it completes only after an ACK for each block and EOT.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Xmodem.h"

using namespace flashmon::protocols;

namespace {

[[noreturn]] void Fail(const char* What) {
    std::fprintf(stderr, "oracle: %s\n", What);
    std::abort();
}

// Independent of the engine: the bytes' 8-bit sum and CRC-16 (poly 0x1021, bit by bit).
unsigned SumOf(const std::string& B) {
    unsigned s = 0;
    for (unsigned char c : B) s = (s + c) & 0xFF;
    return s;
}
unsigned CrcOf(const std::string& B) {
    unsigned crc = 0;
    for (unsigned char c : B) {
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned in = (c >> bit) & 1, top = (crc >> 15) & 1;
            crc = (crc << 1) & 0xFFFF;
            if (in ^ top) crc ^= 0x1021;
        }
    }
    return crc;
}

// Every valid block anywhere in the input, by its number: the payloads it could carry.
bool ValidBlockAt(const std::string& In, std::size_t At, int Number, const std::string& Piece) {
    for (const std::size_t size : {std::size_t{128}, std::size_t{1024}}) {
        const char lead = size == 128 ? 0x01 : 0x02;
        if (In[At] != lead) continue;
        for (const bool crc : {false, true}) {
            const std::size_t total = 3 + size + (crc ? 2 : 1);
            if (At + total > In.size()) continue;
            const auto n = static_cast<unsigned char>(In[At + 1]);
            if (n != (Number & 0xFF) || static_cast<unsigned char>(In[At + 2]) != 255 - n) continue;
            const std::string payload = In.substr(At + 3, size);
            const bool good = crc ? (static_cast<unsigned char>(In[At + 3 + size]) == (CrcOf(payload) >> 8) &&
                                     static_cast<unsigned char>(In[At + 4 + size]) == (CrcOf(payload) & 0xFF))
                                  : static_cast<unsigned char>(In[At + 3 + size]) == SumOf(payload);
            if (good && payload.compare(0, Piece.size(), Piece) == 0) return true;
        }
    }
    return false;
}

bool SomeValidBlock(const std::string& In, int Number, const std::string& Piece) {
    for (std::size_t at = 0; at < In.size(); ++at)
        if (ValidBlockAt(In, at, Number, Piece)) return true;
    return false;
}

struct TPiece {
    std::string Bytes;
    flashmon::protocols::TMs Wait;
};

std::vector<TPiece> Pieces(const std::uint8_t* Data, std::size_t Size) {
    std::vector<TPiece> pieces;
    std::size_t at = 0;
    while (at + 2 <= Size) {
        const std::size_t length = Data[at];
        const TMs wait = Data[at + 1] * 50;
        at += 2;
        const std::size_t take = std::min(length, Size - at);
        pieces.push_back({std::string(reinterpret_cast<const char*>(Data + at), take), wait});
        at += take;
    }
    return pieces;
}

void Receive(TXmodemKind Kind, const std::vector<TPiece>& Pieces) {
    std::string all;
    for (const auto& piece : Pieces) all += piece.Bytes;
    std::vector<std::string> kept;
    TXmodemReceiver receiver(Kind, [&kept](std::string_view B) {
        kept.emplace_back(B);
        return true;
    });
    TMs now = 0;
    std::string written;
    receiver.Start(now);
    for (const auto& piece : Pieces) {
        if (!receiver.Running()) break;
        for (TMs t = 0; t < piece.Wait && receiver.Running(); t += 100) receiver.Tick(now += 100);
        receiver.Input(piece.Bytes, now);
        written += receiver.TakeOutput();
    }
    written += receiver.TakeOutput();
    std::int64_t total = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!SomeValidBlock(all, static_cast<int>(i + 1), kept[i])) Fail("a piece kept that no valid block carried");
        total += static_cast<std::int64_t>(kept[i].size());
    }
    if (total != receiver.Done()) Fail("the count is not the pieces' sum");
    for (const char c : written)
        if (c != 0x06 && c != 0x15 && c != 'C' && c != 0x18) Fail("the receiver wrote a byte no receiver writes");
    if (receiver.Outcome() == TOutcome::Completed) {
        if (all.find('\x04') == std::string::npos) Fail("completed without an EOT");
        if (Kind == TXmodemKind::Ymodem && !SomeValidBlock(all, 0, {})) Fail("YMODEM completed without a header");
    }
}

void Send(TXmodemKind Kind, const std::vector<TPiece>& Pieces) {
    std::string data(300, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    TXmodemSender sender(Kind, data);
    TMs now = 0;
    std::string written;
    std::size_t acks = 0;
    sender.Start(now);
    for (const auto& piece : Pieces) {
        if (!sender.Running()) break;
        for (TMs t = 0; t < piece.Wait && sender.Running(); t += 100) sender.Tick(now += 100);
        sender.Input(piece.Bytes, now);
        for (const char c : piece.Bytes) acks += c == 0x06;
        written += sender.TakeOutput();
        if (sender.Done() > static_cast<std::int64_t>(acks) * 128) Fail("the count ran ahead of the ACKs");
    }
    written += sender.TakeOutput();
    // Every block on the wire is the file's block of its number.
    for (std::size_t at = 0; at < written.size();) {
        const char lead = written[at];
        if (lead == 0x04 || lead == 0x18) {
            ++at;
            continue;
        }
        if (lead != 0x01) Fail("a byte that starts no block, EOT or CAN");
        const bool crc = sender.UsesCrc();
        const std::size_t total = 3 + 128 + (crc ? 2 : 1);
        if (at + total > written.size()) Fail("a block cut short");
        const int n = static_cast<unsigned char>(written[at + 1]);
        if (static_cast<unsigned char>(written[at + 2]) != 255 - n || n < 1 || n > 3) Fail("a wrong block number");
        std::string want = data.substr(static_cast<std::size_t>(n - 1) * 128, 128);
        want.resize(128, 0x1A);
        const std::string payload = written.substr(at + 3, 128);
        if (payload != want) Fail("a block's payload is not the file's");
        const bool good = crc ? (static_cast<unsigned char>(written[at + 131]) == (CrcOf(payload) >> 8) &&
                                 static_cast<unsigned char>(written[at + 132]) == (CrcOf(payload) & 0xFF))
                              : static_cast<unsigned char>(written[at + 131]) == SumOf(payload);
        if (!good) Fail("a block's check is wrong");
        at += total;
    }
    if (sender.Outcome() == TOutcome::Completed && acks < 4 && sender.Message().empty())
        Fail("completed without an ACK for each block and the EOT");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size < 1) return 0;
    const auto pieces = Pieces(Data + 1, Size - 1);
    switch (Data[0] % 5) {
        case 0: Receive(TXmodemKind::Checksum, pieces); break;
        case 1: Receive(TXmodemKind::OneK, pieces); break;
        case 2: Receive(TXmodemKind::Ymodem, pieces); break;
        case 3: Send(TXmodemKind::Checksum, pieces); break;
        default: Send(TXmodemKind::Crc, pieces); break;
    }
    return 0;
}
