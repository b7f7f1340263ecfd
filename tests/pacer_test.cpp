// The pace of one canvas: the bucket that admits datagrams.
#include "pacer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace {

// ---- pacing ----

using namespace std::chrono_literals;

// The most datagrams admitted in any window of `window` that starts at an admission.
size_t most_in_any_window(const std::vector<clock_type::time_point> &times,
                          clock_type::duration window) {
    size_t most = 0;
    for (size_t i = 0, j = 0; i < times.size(); ++i) {
        while (j < times.size() && times[j] < times[i] + window)
            ++j;
        most = std::max(most, j - i);
    }
    return most;
}

struct pacing_row {
    const char *name;
    double rate;
    clock_type::duration idle;     // before the first datagram is asked for
    size_t per_frame;              // datagrams asked for at once
    clock_type::duration interval; // between frames
    size_t frames;
};

void PrintTo(const pacing_row &row, std::ostream *os) {
    *os << row.name;
}

const pacing_row pacing_rows[] = {
    {"flood_from_the_start", 20000, 0s, 5000, 0s, 1},
    {"flood_after_an_idle_second", 20000, 1s, 5000, 0s, 1},
    {"frames_with_pauses_between", 20000, 1s, 300, 40ms, 50},
    {"frames_longer_than_their_interval", 2000, 0s, 150, 40ms, 20},
    {"slow_rate_after_idle", 100, 1s, 40, 1s, 3},
};

class pacing : public testing::TestWithParam<pacing_row> {};

TEST_P(pacing, admits_at_most_rate_over_20_plus_32_in_any_50_ms) {
    const pacing_row &row = GetParam();
    const auto start = clock_type::now();
    pacer pace(row.rate);
    std::vector<clock_type::time_point> admitted;
    auto now = start + row.idle;
    for (size_t f = 0; f < row.frames; ++f) {
        now = std::max(now, start + row.idle + row.interval * long(f));
        for (size_t i = 0; i < row.per_frame; ++i) {
            auto at = pace.admit(now);
            ASSERT_GE(at, now) << "admitted before it was asked for";
            admitted.push_back(now = at); // the sender waits until then, then asks again
        }
    }
    const size_t bound = size_t(row.rate / 20) + 32;
    EXPECT_LE(most_in_any_window(admitted, 50ms), bound);
    // And it does not hold back more than it must: the whole flood takes (n - 32) / rate.
    if (row.frames == 1) {
        const double took =
            std::chrono::duration<double>(admitted.back() - admitted.front()).count();
        EXPECT_NEAR(took, (double(row.per_frame) - 32) / row.rate, 2e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(rows, pacing, testing::ValuesIn(pacing_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
