// The pace of one canvas: never more than `rate` datagrams a second over any stretch of time.
#pragma once

#include "clock.h"

#include <cstddef>

// A bucket of `burst` datagrams that refills at `rate`. Idle time fills it only up to `burst`, so
// a pause between frames does not bank credit for a burst that would overflow a server's socket
// buffer. In any window of T seconds at most burst + rate * T datagrams are admitted.
class pacer {
  public:
    static constexpr double default_burst = 32;
    explicit pacer(double rate, double burst = default_burst, pipeline_clock &clock = real_clock())
        : rate(rate), burst(burst), tokens(burst), clock(&clock), last(clock.now()) {}

    // From now on `rate`, with the bucket full again, as a fresh pacer.
    void restart(double new_rate) { rate = new_rate, tokens = burst, last = clock->now(); }

    // Admits one datagram wanted at `now`: returns when it may go, never before `now`, and
    // counts it as sent then.
    clock_type::time_point admit(clock_type::time_point now);

    // Admits one datagram now and waits until it may go. False when interrupted.
    bool wait();

    // Admits up to `most` datagrams: waits for the first as wait() does, then takes as many more
    // as the bucket holds at once. Returns how many, 0 when interrupted.
    size_t wait_for_some(size_t most);

  private:
    double rate, burst, tokens;
    pipeline_clock *clock;
    clock_type::time_point last;
};
