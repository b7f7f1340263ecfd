// Time as the sender follows it, and the interrupt that stops it: a clock that tests can replace.
#pragma once

#include <chrono>
#include <csignal>

using clock_type = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM once catch_interrupts() has run; a library never installs them.
extern volatile sig_atomic_t interrupted;
void catch_interrupts();

class pipeline_clock {
  public:
    virtual ~pipeline_clock() = default;
    virtual clock_type::time_point now() const = 0;
    // Returns at `when`, or earlier once interrupted.
    virtual void sleep_until(clock_type::time_point when) = 0;
    virtual bool interrupted() const = 0;
};

// The steady clock; sleeps in short steps, so that an interrupt is seen at once.
pipeline_clock &real_clock();

// Sleeps until `when` on the real clock.
inline void sleep_until(clock_type::time_point when) {
    real_clock().sleep_until(when);
}

inline double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}
