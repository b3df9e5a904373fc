// YMODEM's header block (block 0): the file's name, a NUL, then its size in decimal and
// optionally more fields separated by spaces; an empty name closes the batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace flashmon::protocols::ymodem {

// The payload of block 0 for a file (128 bytes, or 1024 when the name is long), NUL-padded.
// Only the file's base name goes out, as receivers create it in their own folder.
std::string HeaderPayload(std::string_view Name, std::int64_t Size);

struct THeader {
    std::string Name;         // empty: the end of the batch
    std::int64_t Size = -1;   // -1: not given
};
// Parses a received block 0; none when it is not a header at all (no NUL after the name, a
// name with a path that leaves the receiver's folder, a size that is no number).
std::optional<THeader> ParseHeader(std::string_view Payload);

}  // namespace flashmon::protocols::ymodem
