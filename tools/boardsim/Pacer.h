// Paces one direction of the simulated line at a byte rate, like a UART: a token bucket that
// fills at the rate. An idle line holds a FIFO's worth; a line with bytes waiting keeps what a
// late wake-up would otherwise lose (up to a backlog's worth), since a real line would have
// gone on shifting bytes meanwhile.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

namespace boardsim {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    // bytesPerSecond 0: unpaced.
    Pacer(double bytesPerSecond, Clock::time_point now, double fifo = 64, double backlog = 1024)
        : rate_(bytesPerSecond), fifo_(fifo), backlog_(backlog), tokens_(fifo), last_(now) {}

    bool paced() const { return rate_ > 0; }

    std::size_t available(Clock::time_point now) {
        if (!paced()) return std::numeric_limits<std::size_t>::max();
        refill(now);
        return static_cast<std::size_t>(tokens_);
    }

    // n bytes went; more waiting: the line is busy, so time until the next step is not idle.
    void consume(std::size_t n, bool moreWaiting) {
        if (!paced()) return;
        tokens_ -= static_cast<double>(n);
        busy_ = moreWaiting;
    }

    // When n bytes (at most a FIFO's worth) will be available.
    Clock::time_point readyAt(std::size_t n, Clock::time_point now) {
        if (!paced()) return now;
        refill(now);
        const double want = std::min(static_cast<double>(n), fifo_);
        if (tokens_ >= want) return now;
        const auto wait = std::chrono::duration<double>((want - tokens_) / rate_);
        return now + std::chrono::duration_cast<Clock::duration>(wait) + Clock::duration(1);
    }

private:
    void refill(Clock::time_point now) {
        if (now <= last_) return;
        tokens_ = std::min(busy_ ? backlog_ : fifo_,
                           tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
        last_ = now;
    }

    double rate_;
    double fifo_;
    double backlog_;
    double tokens_;
    bool busy_ = false;
    Clock::time_point last_;
};

}  // namespace boardsim
