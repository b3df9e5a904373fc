// The bytes a protocol that carries binary sends for a file: an S-record or Intel HEX image as
// the bytes it describes, anything else as it is. An image's records make one contiguous
// range from its lowest address to its highest: gaps between records are filled with 0xFF
// (what erased flash holds), so the board's memory after the load matches the image and the
// CRC-32 is taken over exactly the bytes sent. Records that overlap with different bytes, a
// bad checksum, or a range over 64 MiB are refused with a message saying which line.
#pragma once

#include <cstdint>
#include <string>

namespace flashmon::protocols {

struct TImage {
    enum class TFormat : std::uint8_t { Binary, Srecord, IntelHex };
    TFormat Format = TFormat::Binary;
    std::uint32_t Address = 0;  // of the first byte; 0 for a binary file
    std::string Bytes;
    std::uint32_t Gaps = 0;     // bytes filled between records
    std::string Error;          // why the file cannot be sent; empty when it can
};

constexpr std::uint32_t kImageSpanLimit = 64u * 1024 * 1024;

// From the file's contents; Name only for messages.
TImage ImageFromText(const std::string& Contents);
// Reads the file (any size up to the limit).
TImage LoadImage(const std::string& Path);

}  // namespace flashmon::protocols
