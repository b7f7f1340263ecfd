// The frame slots that a raw stream's reader and a live input's decoder fill for the player.
#include "frame_slots.h"

#include <gtest/gtest.h>

#include <future>

namespace {

// Both times are fixed once at start-up, far enough from now that a frame does not change between
// due and not due while the tests run.
const auto long_ago = clock_type::now() - std::chrono::seconds(10);
const auto far_ahead = clock_type::now() + std::chrono::hours(1);

// Fills a slot with `index` in every byte and queues it.
size_t fill(frame_slots &slots, size_t index, clock_type::time_point due) {
    std::optional<size_t> slot = slots.take();
    EXPECT_TRUE(slot) << "no slot for frame " << index;
    // The tests make slots of 4 bytes, so this fills the whole slot.
    std::fill_n(slots.data(*slot), 4, uint8_t(index));
    slots.put(*slot, index, due);
    return *slot;
}

TEST(frame_slots, the_newest_due_frame_wins_and_its_pixels_are_the_ones_written) {
    frame_slots slots(4, real_clock());
    for (size_t i = 0; i < frame_slot_count; ++i)
        fill(slots, i, long_ago + std::chrono::milliseconds(i));
    std::optional<slot_frame> frame = slots.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->index, frame_slot_count - 1) << "expected the newest of the due frames";
    EXPECT_EQ(frame->data[3], uint8_t(frame_slot_count - 1));
}

TEST(frame_slots, a_frame_not_yet_due_waits_behind_the_one_due) {
    frame_slots slots(4, real_clock());
    fill(slots, 0, long_ago);
    fill(slots, 1, far_ahead);
    // The second call is expected to return frame 1 an hour before its due time, so waiting until
    // a frame is due is left to the caller.
    std::optional<slot_frame> first = slots.next(), second = slots.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->index, 0u) << "frame 0 was passed over although frame 1 is not due";
    EXPECT_EQ(second->index, 1u);
}

TEST(frame_slots, a_full_set_reuses_the_oldest_overtaken_frame_instead_of_growing) {
    frame_slots slots(4, real_clock());
    const size_t oldest = fill(slots, 0, long_ago);
    fill(slots, 1, long_ago);
    fill(slots, 2, long_ago);
    // Frame 0 can be given up because frame 1 is newer and also due; three frames are expected to
    // fill the set.
    EXPECT_EQ(slots.take(), oldest) << "expected frame 0's slot, overtaken by frame 1";
}

TEST(frame_slots, a_full_set_of_frames_to_come_keeps_the_filler_waiting_until_closed) {
    frame_slots slots(4, real_clock());
    for (size_t i = 0; i < frame_slot_count; ++i)
        fill(slots, i, far_ahead + std::chrono::seconds(i));
    // std::launch::async gives take() its own thread; a deferred call would run only in get(),
    // after close(). Either of take() and close() may come first, and the result must be empty
    // both ways.
    auto taken = std::async(std::launch::async, [&] { return slots.take(); });
    slots.close();
    EXPECT_EQ(taken.get(), std::nullopt) << "a slot was handed out over frames still to be shown";
}

TEST(frame_slots, the_last_frame_is_shown_then_the_end_with_its_reason) {
    frame_slots slots(4, real_clock());
    fill(slots, 0, long_ago);
    fill(slots, 1, long_ago);
    slots.warn("first note");
    slots.warn("second note");
    slots.finish(failure("broke"));
    // finish() must not discard queued frames: frame 1 still comes out, frame 0 being overtaken,
    // and only then the end.
    std::optional<slot_frame> last = slots.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->index, 1u);
    EXPECT_EQ(slots.next(), std::nullopt);
    ASSERT_TRUE(slots.failed());
    EXPECT_EQ(slots.failed()->message, "broke");
    EXPECT_EQ(slots.warning(), "first note");
}

} // namespace
