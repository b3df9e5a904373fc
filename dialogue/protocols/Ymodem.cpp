/*
 * Turns a file's name and size into a block 0 payload and back, with no state kept between calls.
 */
#include "Ymodem.h"

namespace flashmon::protocols::ymodem {

std::string HeaderPayload(std::string_view Name, std::int64_t Size) {
    const auto slash = Name.find_last_of("/\\");
    if (slash != std::string_view::npos) Name.remove_prefix(slash + 1);
    std::string payload(Name);
    payload.push_back('\0');
    // An empty name gets no size either, so the closing header is NULs throughout.
    if (!Name.empty()) payload += std::to_string(Size);
    // A 120-character name, its NUL and a 7-digit size just fill 128 bytes; one character more
    // takes 1024.
    payload.resize(payload.size() <= 128 ? 128 : 1024, '\0');
    return payload;
}

std::optional<THeader> ParseHeader(std::string_view Payload) {
    const auto nul = Payload.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    THeader header;
    header.Name.assign(Payload.substr(0, nul));
    if (header.Name.empty()) return header;
    // A name is kept as a file name in the receiver's folder: no path may come with it.
    if (header.Name.find_first_of("/\\") != std::string::npos || header.Name == "." || header.Name == "..")
        return std::nullopt;
    std::string_view rest = Payload.substr(nul + 1);
    std::int64_t size = 0;
    std::size_t digits = 0;
    for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
        // Tested before the multiplication: size is at most 2^40 here, so the next step stays near
        // 1.1e13, well within 64 bits.
        if (size > (std::int64_t{1} << 40)) return std::nullopt;
        size = size * 10 + (rest[digits] - '0');
    }
    if (digits > 0) {
        // Digits that run to the payload's end count as NUL-ended, while "12x" is refused.
        const char after = digits < rest.size() ? rest[digits] : '\0';
        if (after != ' ' && after != '\0') return std::nullopt;
        header.Size = size;
    } else if (!rest.empty() && rest[0] != '\0') {
        return std::nullopt;
    }
    return header;
}

}  // namespace flashmon::protocols::ymodem
