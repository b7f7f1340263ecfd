/*
 * Spends one token per datagram from a bucket refilled by elapsed time; when less than one is
 * left, admit moves `last` to the future moment the token is complete, and later calls reckon from
 * there.
 */
#include "pacer.h"

#include <algorithm>

clock_type::time_point pacer::admit(clock_type::time_point now) {
    now = std::max(now, last);
    tokens = std::min(burst, tokens + std::chrono::duration<double>(now - last).count() * rate);
    last = now;
    if (tokens >= 1) {
        tokens -= 1;
        return now;
    }
    // Rounded up, so that rounding never gives credit.
    last = now + std::chrono::ceil<clock_type::duration>(
                     std::chrono::duration<double>((1 - tokens) / rate));
    // At rate 100 with 0.25 tokens left, `last` moves 7.5 ms on and the fraction is used up.
    tokens = 0;
    return last;
}

bool pacer::wait() {
    const auto due = admit(clock->now());
    clock->sleep_until(due);
    return !clock->interrupted();
}

size_t pacer::wait_for_some(size_t most) {
    if (most == 0 || !wait()) return 0;
    const auto now = std::max(clock->now(), last);
    tokens = std::min(burst, tokens + std::chrono::duration<double>(now - last).count() * rate);
    last = now;
    const size_t more = std::min(most - 1, size_t(tokens));
    tokens -= double(more);
    return 1 + more;
}
