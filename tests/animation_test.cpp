// How long a clip's frames are shown.
#include "animation.h"

#include <gtest/gtest.h>

namespace {

// ---- GIF delays ----

TEST(gif_delays, a_stored_0_counts_as_100_ms_and_fps_replaces_every_delay) {
    EXPECT_DOUBLE_EQ(frame_seconds(0, 0), 0.1);
    EXPECT_DOUBLE_EQ(frame_seconds(10, 0), 0.01);
    EXPECT_DOUBLE_EQ(frame_seconds(2500, 0), 2.5);
    EXPECT_DOUBLE_EQ(frame_seconds(0, 25), 0.04);
    EXPECT_DOUBLE_EQ(frame_seconds(500, 29.97), 1 / 29.97);
}

} // namespace
