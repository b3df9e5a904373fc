/*
 * Computes sums and CRCs over a byte range with no state kept between calls. CRC-32 goes through a
 * table built at compile time, the 16-bit CRCs work bit by bit, and the Kermit results are cut
 * into groups of at most six bits and made printable.
 */
#include "Checks.h"

#include <array>

namespace flashmon::protocols {

namespace {
// Value must be 0 to 63, which gives the codes 32 to 95; callers mask it first.
constexpr char ToChar(unsigned Value) { return static_cast<char>(Value + 32); }

constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrc32Table = MakeCrc32Table();

// Kermit's type 3 check is the CCITT CRC computed with the low bit first (reflected 0x1021),
// initial value 0.
std::uint16_t KermitCrc(std::string_view Bytes) {
    std::uint16_t crc = 0;
    for (const char ch : Bytes) {
        crc ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return crc;
}
}  // namespace

std::uint8_t Sum8(std::string_view Bytes) {
    std::uint8_t sum = 0;
    for (const char ch : Bytes) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(ch));
    return sum;
}

std::uint16_t Crc16Xmodem(std::string_view Bytes) {
    std::uint16_t crc = 0;
    for (const char ch : Bytes) {
        // The byte enters at the top because this CRC shifts left and tests bit 15.
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint8_t>(ch) << 8));
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

std::uint32_t Crc32(std::string_view Bytes, std::uint32_t Previous) {
    // Undoes the final complement of the piece before, so Crc32(b, Crc32(a)) equals the CRC of a
    // followed by b.
    std::uint32_t c = ~Previous;
    for (const char ch : Bytes) c = kCrc32Table[(c ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::string KermitCheck(std::string_view Bytes, int Type) {
    if (Type == 2) {
        unsigned sum = 0;
        for (const char ch : Bytes) sum += static_cast<std::uint8_t>(ch);
        sum &= 07777;
        return {ToChar((sum >> 6) & 077), ToChar(sum & 077)};
    }
    if (Type == 3) {
        const unsigned crc = KermitCrc(Bytes);
        return {ToChar((crc >> 12) & 017), ToChar((crc >> 6) & 077), ToChar(crc & 077)};
    }
    unsigned sum = 0;
    for (const char ch : Bytes) sum += static_cast<std::uint8_t>(ch);
    // Any type but 2 or 3 ends here. Bits 6 and 7 are folded into the low six: a sum of 200 gives
    // 200 + 3 = 203, masked to 11, sent as '+' (43).
    return {ToChar((sum + ((sum & 0300) >> 6)) & 077)};
}

}  // namespace flashmon::protocols
