// What the Windows-side tests and their Linux-side peer agree on: the test data, and the shape
// of a case's script (Scripts.h holds the scripts themselves). Plain C++, shared by both builds.
//
// A script is a list of steps, one exchange on the line each:
//   0. the peer may first leave the line unread for a while, as a board that stops taking
//      bytes: once the queues between the two sides are full, the Windows side's writes wait;
//   1. the Windows side writes the step's cue: a marker that says it has reached the step, or
//      data for the peer to check; the peer waits for exactly those bytes;
//   2. the peer checks what the step asks: that nothing more comes for a while, or that the
//      pty's line settings are the step's;
//   3. the peer answers: with the step's reply bytes, and/or with its verdict (kAck when every
//      check since its last verdict held, kNak otherwise);
//   4. the peer unplugs the board (closes both sides of the pty), and may plug a new one in
//      under the same name some time later.
// The peer plays a script as it stands (peer/WindowsCase.h, Play); the Windows side names the
// steps it reaches, between the calls it is testing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The byte values 0 to 255, once each and in order.
inline std::string EveryByteValue() {
    std::string s(256, '\0');
    for (std::size_t b = 0; b < s.size(); ++b) s[b] = static_cast<char>(b);
    return s;
}

// The peer's verdict on a step: its checks held, or they failed (the peer's own test reports
// why).
inline constexpr char kAck = 'K';
inline constexpr char kNak = 'N';

enum class Flow { None, XonXoff, RtsCts };

// Line settings as the pty must show them: 8 data bits, no parity, and these.
struct Line {
    std::uint32_t rate;
    bool twoStopBits;
    std::optional<Flow> flow;  // unset: the step does not set or check the flow control
};

struct Step {
    const char* name = "";       // in the failure messages of both sides
    int holdMs = 0;              // the peer reads nothing for this long before taking the cue
    std::string cue{};           // the Windows side writes it; empty: the peer goes straight on
    int quietMs = 0;             // then nothing more may come for this long
    std::optional<Line> line{};  // then the pty's line settings must be these
    std::string reply{};         // then the peer sends these bytes
    bool verdict = false;        // then the peer sends kAck or kNak
    bool unplug = false;         // then the peer closes both sides of the pty, as an unplugged
                                 // adapter vanishes: Wine's descriptor of the slave hangs up
    std::optional<int> replugAfterMs{};  // then, this long after the unplug, a fresh pty
                                         // becomes COM1: a new board under the same name
    int timeoutMs = 15000;       // how long the receiving side waits for the cue or the reply
};

struct Script {
    const char* test;  // the Windows test that plays the other side, as --gtest_filter names it
    std::vector<Step> steps;
};

}  // namespace flashmon::wintest
