/*
 * Joins interrupts and time: the signal handler only sets a flag, and the clock's sleep polls it,
 * so a wait can end before its time.
 */
#include "clock.h"

#include <algorithm>
#include <thread>

volatile sig_atomic_t interrupted = 0;

static void on_interrupt(int) {
    interrupted = 1;
}

void catch_interrupts() {
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
}

namespace {

class steady : public pipeline_clock {
  public:
    clock_type::time_point now() const override { return clock_type::now(); }
    void sleep_until(clock_type::time_point when) override {
        // Steps of at most 20 ms bound how late the flag is seen: a 50 ms wait sleeps about 20, 20
        // and 10.
        while (!::interrupted && clock_type::now() < when)
            std::this_thread::sleep_for(std::min<clock_type::duration>(
                when - clock_type::now(), std::chrono::milliseconds(20)));
    }
    bool interrupted() const override { return ::interrupted != 0; }
};

} // namespace

pipeline_clock &real_clock() {
    static steady clock;
    return clock;
}
