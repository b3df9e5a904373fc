/*
 * Writes binary data as S-record text and sends it line by line at a timed pace. SrecordLines
 * builds all the lines up front, and Tick then hands out at most one per call once it is due.
 * Progress therefore counts what was handed out, not what the board confirmed.
 */
#include "SrecordText.h"

#include <cstdio>

namespace flashmon::protocols {

namespace {
// The count covers address, data and checksum, so it must fit in one byte. Address 0x0010 with
// data AA BB gives a count of 5 and the line S1050010AABB85.
std::string Record(char Type, int AddressBytes, std::uint32_t Address, std::string_view Data) {
    std::string bytes;
    bytes.push_back(static_cast<char>(AddressBytes + static_cast<int>(Data.size()) + 1));
    for (int i = AddressBytes - 1; i >= 0; --i) bytes.push_back(static_cast<char>((Address >> (8 * i)) & 0xFF));
    bytes.append(Data);
    unsigned sum = 0;
    for (const char ch : bytes) sum += static_cast<unsigned char>(ch);
    // The complement of the sum: 0x17A gives 0x85.
    bytes.push_back(static_cast<char>(~sum & 0xFF));
    std::string line = {'S', Type};
    char hex[3];
    for (const char ch : bytes) {
        // Without the unsigned cast a negative char would print as more than two digits.
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(ch));
        line += hex;
    }
    return line + "\r\n";
}
}  // namespace

std::vector<std::string> SrecordLines(std::uint32_t Address, std::string_view Data, int PerRecord) {
    // The last byte's address picks one width for all records: 32 bytes at 0xFFF0 end at 0x1000F,
    // so they use S2 and S8.
    const std::uint64_t top = Address + (Data.empty() ? 0 : Data.size() - 1);
    const int addressBytes = top <= 0xFFFF ? 2 : top <= 0xFFFFFF ? 3 : 4;
    const char dataType = addressBytes == 2 ? '1' : addressBytes == 3 ? '2' : '3';
    const char endType = addressBytes == 2 ? '9' : addressBytes == 3 ? '8' : '7';
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < Data.size(); at += static_cast<std::size_t>(PerRecord))
        lines.push_back(Record(dataType, addressBytes, Address + static_cast<std::uint32_t>(at),
                               Data.substr(at, static_cast<std::size_t>(PerRecord))));
    lines.push_back(Record(endType, addressBytes, Address, {}));
    return lines;
}

TSrecordSender::TSrecordSender(std::uint32_t Address, std::string_view Data, TMs LineGap, std::int64_t CharMicros)
    : FLines(SrecordLines(Address, Data)), FLineGap(LineGap), FCharMicros(CharMicros) {
    FTotal = static_cast<std::int64_t>(Data.size());
    std::int64_t sent = 0;
    // FBytesAfter runs parallel to FLines, so the step of 32 must match the data bytes per record.
    // For 70 bytes it holds 32, 64, 70, and 70 again for the end record.
    for (std::size_t i = 0; i + 1 < FLines.size(); ++i) {
        sent = std::min<std::int64_t>(FTotal, sent + 32);
        FBytesAfter.push_back(sent);
    }
    FBytesAfter.push_back(FTotal);
}

void TSrecordSender::Start(TMs Now) {
    FDue = Now;
    Tick(Now);
}

void TSrecordSender::Tick(TMs Now) {
    if (!Running() || Now < FDue) return;
    Send(FLines[FNext]);
    FDone = FBytesAfter[FNext];
    ++FNext;
    // Adds the time the line itself takes on the wire to the gap: 76 characters at 87 microseconds
    // add 6 ms, rounded down.
    FDue = Now + FLineGap + static_cast<TMs>(FLines[FNext - 1].size()) * FCharMicros / 1000;
    if (FNext == FLines.size()) End(TOutcome::Completed, {});
}

void TSrecordSender::Stop(TMs) {
    // No cancel exists in the records: Ctrl-C is what ends the reader's wait for the end record.
    Send('\x03');
    End(TOutcome::Stopped, "Transfer stopped by the user after " + std::to_string(FDone) + " of " +
                               std::to_string(FTotal) + " bytes; no end record was sent (Ctrl-C was).");
}

}  // namespace flashmon::protocols
