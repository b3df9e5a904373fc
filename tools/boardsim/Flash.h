// The board's flash: erased to 0xFF, each byte programmable once per erase, within
// [base, base + size).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

class Flash {
public:
    enum class Status { Ok, OutOfRange, NotErased };

    Flash(std::uint32_t base, std::uint32_t size);

    void erase();
    // Programs all bytes or none: a refused write leaves the flash as it was.
    Status program(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

    bool empty() const { return lowest_ > highest_; }
    std::uint32_t lowest() const { return lowest_; }
    std::uint64_t programmedSpan() const { return empty() ? 0 : std::uint64_t(highest_) - lowest_ + 1; }
    // The programmed span, lowest to highest programmed byte, gaps as erased (0xFF).
    std::vector<std::uint8_t> contents() const;
    bool save(const std::string& path) const;

private:
    std::uint32_t base_;
    std::uint64_t size_;
    std::vector<std::uint8_t> bytes_;
    std::vector<bool> programmed_;
    std::uint32_t lowest_ = 0xFFFFFFFFu;
    std::uint32_t highest_ = 0;
};

}  // namespace boardsim
