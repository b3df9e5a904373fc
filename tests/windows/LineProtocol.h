// What the Windows-side tests and their Linux-side peer agree on: the test data, and the
// marker bytes with which one side tells the other that it has reached a step. Plain C++,
// shared by both builds.
#pragma once

#include <cstddef>
#include <string>

namespace flashmon::wintest {

// A byte stream that holds every byte value many times and in which a dropped, doubled or
// swapped byte shows at once.
inline std::string Pattern(std::size_t Size) {
    std::string s(Size, '\0');
    for (std::size_t i = 0; i < Size; ++i)
        s[i] = static_cast<char>((i * 131u + (i >> 8)) & 0xFFu);
    return s;
}

// Large enough to overrun every queue between the two sides many times.
inline constexpr std::size_t kBulkSize = 100 * 1024;

// The Linux side's answer to a marker once it has checked what it was asked to check.
inline constexpr char kAck = 'K';
// The Linux side's answer when the check failed (the peer's own test reports why).
inline constexpr char kNak = 'N';

}  // namespace flashmon::wintest
