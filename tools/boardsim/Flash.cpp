/*
 * Keeps the flash image in memory, with a flag per byte that marks it programmed since the last
 * erase. Programming checks the range and the flags before it writes, then widens the
 * lowest/highest bounds, from which the contents and the saved file are cut.
 */
#include "Flash.h"

#include <algorithm>
#include <cstdio>

namespace boardsim {

Flash::Flash(std::uint32_t base, std::uint32_t size)
    : base_(base), size_(size), bytes_(size, 0xFF), programmed_(size, false) {}

void Flash::erase() {
    std::fill(bytes_.begin(), bytes_.end(), 0xFF);
    std::fill(programmed_.begin(), programmed_.end(), false);
    // Crossed bounds mean empty; the first write then sets both.
    lowest_ = 0xFFFFFFFFu;
    highest_ = 0;
}

Flash::Status Flash::program(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return Status::Ok;
    // 64-bit arithmetic: a record near the top of the address space must not wrap into range.
    const std::uint64_t first = address, end = first + bytes.size();
    if (first < base_ || end > base_ + size_) return Status::OutOfRange;
    const std::size_t off = static_cast<std::size_t>(first - base_);
    // The flags decide, not the values: a programmed 0xFF also blocks a second write. Checking
    // everything before writing keeps a refusal free of partial changes.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (programmed_[off + i]) return Status::NotErased;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes_[off + i] = bytes[i];
        programmed_[off + i] = true;
    }
    if (address < lowest_) lowest_ = address;
    const auto last = static_cast<std::uint32_t>(end - 1);
    highest_ = std::max(highest_, last);
    return Status::Ok;
}

std::vector<std::uint8_t> Flash::contents() const {
    if (empty()) return {};
    const auto from = bytes_.begin() + (lowest_ - base_);
    return std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(programmedSpan()));
}

bool Flash::save(const std::string& path) const {
    const auto data = contents();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Closing comes first so that it happens even after a short write; a failed final flush also
    // counts as failure.
    return std::fclose(f) == 0 && ok;
}

}  // namespace boardsim
