// A bound on a wait, as a time-out gives it: started with a length in milliseconds, or none
// at all. Lengths beyond 2^40 ms (some 35 years) mean "never", so no sum overflows the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace flashmon::device {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // No bound: never expires.
    Deadline() = default;
    // Ends ms milliseconds from now.
    static Deadline Start(std::uint64_t ms) {
        ms = std::min<std::uint64_t>(ms, std::uint64_t {1} << 40);
        return Deadline(Clock::now() + std::chrono::milliseconds(ms));
    }
    // Whichever of the two ends first.
    static Deadline Earlier(const Deadline& a, const Deadline& b) {
        if (!a.at_) return b;
        if (!b.at_) return a;
        return *a.at_ <= *b.at_ ? a : b;
    }

    bool Expired() const { return at_ && Clock::now() >= *at_; }
    // The milliseconds left, rounded up, but at most cap (also without a bound); 0 once expired.
    int RemainingMs(int cap) const {
        if (!at_) return cap;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, cap));
    }
    // Waits for a notification on changed, but not past the deadline.
    void WaitOn(std::condition_variable& changed, std::unique_lock<std::mutex>& lock) const {
        if (at_)
            changed.wait_until(lock, *at_);
        else
            changed.wait(lock);
    }

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    std::optional<Clock::time_point> at_;
};

}  // namespace flashmon::device
