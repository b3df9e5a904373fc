// The block checks the file-transfer protocols use, each computed over a byte range: the 8-bit
// sum and CRC-16 of XMODEM and YMODEM, Kermit's three block checks, and the CRC-32 a boot
// loader's `crc32` command prints (the zlib polynomial), to compare what a board holds with
// what was sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace flashmon::protocols {

std::uint8_t Sum8(std::string_view Bytes);
// CRC-16 with polynomial 0x1021, initial value 0, no reflection (XMODEM's CRC).
std::uint16_t Crc16Xmodem(std::string_view Bytes);
// CRC-32 as zlib computes it; Previous chains pieces of one range.
std::uint32_t Crc32(std::string_view Bytes, std::uint32_t Previous = 0);

// Kermit's block check of type 1, 2 or 3 over a packet's LEN through DATA, as the characters
// that end the packet (1, 2 or 3 printable characters).
std::string KermitCheck(std::string_view Bytes, int Type);

}  // namespace flashmon::protocols
