/*
 * Places the frames of a clip on a time line measured from a single start, so that lateness in one
 * frame does not move the due times of later ones. The constructor sums the delays into start
 * offsets, the first pick() sets the start, and due() and end() add offsets to it.
 */
#include "animation.h"

double frame_seconds(int delay_ms, double fps) {
    if (fps > 0) return 1.0 / fps;
    return delay_ms > 0 ? delay_ms / 1000.0 : 0.1;
}

namespace {

clock_type::duration seconds(double s) {
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
}

} // namespace

clip_timing::clip_timing(const std::vector<int> &delays_ms, double fps, bool loop,
                         pipeline_clock &clock)
    : loop(loop), clock(&clock) {
    for (int delay : delays_ms) {
        starts.push_back(length);
        length += frame_seconds(delay, fps);
    }
}

std::optional<size_t> clip_timing::pick() {
    if (!start) {
        start = clock->now();
        return last = 0;
    }
    const size_t n = starts.size();
    size_t pick = last + 1;
    if (!loop && pick >= n) return std::nullopt;
    pass_over_late(
        clock->now(), [&] { return loop || pick + 1 < n; }, [&] { return due(pick + 1); },
        [&] { ++pick; });
    return last = pick;
}

clock_type::time_point clip_timing::due(size_t index) const {
    const size_t n = starts.size();
    // The index runs on over the passes: with delays of 100 and 200 ms, index 3 is in pass 1 at
    // offset 0.1, so due 0.3 + 0.1 = 0.4 s after the start.
    return *start + seconds(double(index / n) * length + starts[index % n]);
}

std::optional<clock_type::time_point> clip_timing::end() const {
    if (loop || !start) return std::nullopt;
    return *start + seconds(length);
}
