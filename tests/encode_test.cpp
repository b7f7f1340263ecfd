// The sender's encoder on its own: delta frames against what was sent, and the refresh
// schedule.
#include "datagram.h"
#include "encode.h"
#include "records.h"
#include "wire.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

namespace {

using bytes = std::vector<uint8_t>;
using wire::pixel;

// Every record of every datagram, by the server's own decoder; each datagram must be sound.
std::vector<received> decoded(const std::vector<bytes> &datagrams) {
    EXPECT_TRUE(well_formed(datagrams)) << "a datagram is too long, too short or cut in a record";
    return decode_all(datagrams);
}

// ---- delta frames ----

// Frames as the encoder sees them, RGB or RGBA.
struct test_frame {
    unsigned width, height, channels;
    bytes data;
    // With 4 channels alpha starts at 255 whatever the fill, because pixels of alpha 0 would not
    // be sent.
    test_frame(unsigned w, unsigned h, unsigned c, uint8_t fill = 0)
        : width(w), height(h), channels(c), data(size_t(w) * h * c, fill) {
        if (c == 4)
            for (size_t i = 3; i < data.size(); i += 4)
                data[i] = 255;
    }
    // Writes as many bytes as the list holds, so pass one per channel; a fourth value in an RGB
    // frame would run into the next pixel.
    void set(unsigned x, unsigned y, std::initializer_list<uint8_t> v) {
        std::copy(v.begin(), v.end(), data.begin() + ptrdiff_t((size_t(y) * width + x) * channels));
    }
    // The view points into data, so the frame has to outlive it.
    frame_view view() const { return {width, height, channels, data.data()}; }
};

struct encoded_frame {
    std::vector<received> records;
    frame_encoder::counts counts;
};

// The encoder carries what it has sent from one call to the next, so the order of calls in a test
// matters; the datagram builder is new each time.
encoded_frame encode(frame_encoder &encoder, const test_frame &f, bool whole = false) {
    std::vector<bytes> datagrams;
    wire::datagram_builder out(
        [&](std::span<const uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); });
    auto counts = encoder.encode(f.view(), whole, out);
    // Hands on the last, partly filled datagram; without this its records would be missing from
    // the decoded result.
    out.flush();
    return {decoded(datagrams), counts};
}

std::vector<std::pair<unsigned, unsigned>> positions(const encoded_frame &e) {
    std::vector<std::pair<unsigned, unsigned>> xy;
    for (const received &r : e.records)
        xy.emplace_back(r.p.x, r.p.y);
    // Sorted so that tests do not depend on the order in which records go out; duplicates stay, so
    // a pixel sent twice shows up.
    std::sort(xy.begin(), xy.end());
    return xy;
}

TEST(delta, the_first_frame_goes_whole_then_only_changed_pixels) {
    frame_encoder encoder(8, 4, 0, 0, -1);
    test_frame a(8, 4, 3, 0x10);
    EXPECT_EQ(encode(encoder, a).records.size(), 32u);
    EXPECT_TRUE(encode(encoder, a).records.empty()) << "an unchanged frame sends nothing";

    test_frame b = a;
    b.set(0, 0, {0x11, 0x10, 0x10}); // the low bit of red
    b.set(7, 3, {0x10, 0x10, 0x11}); // the low bit of blue
    b.set(3, 2, {0xE0, 0x20, 0x40}); // a 3-3-2 colour: type 4
    auto e = encode(encoder, b);
    EXPECT_EQ(positions(e), (std::vector<std::pair<unsigned, unsigned>>{{0, 0}, {3, 2}, {7, 3}}));
    for (const received &r : e.records) {
        const uint8_t *want = &b.data[(size_t(r.p.y) * 8 + r.p.x) * 3];
        EXPECT_EQ(r.p, (pixel{r.p.x, r.p.y, want[0], want[1], want[2], 255}));
        // Only the pixel at x = 3 holds a colour that 3-3-2 keeps exactly; 0x10 and 0x11 would
        // lose bits, so the other two go as type 2.
        EXPECT_EQ(r.type, r.p.x == 3 ? 4 : 2);
    }
}

TEST(delta, after_a_skipped_frame_it_compares_with_what_was_sent) {
    frame_encoder encoder(4, 1, 0, 0, -1);
    test_frame a(4, 1, 3, 0x30), b = a, c = a;
    b.set(0, 0, {1, 2, 3}); // changes in the skipped frame, then back as it was sent
    b.set(1, 0, {4, 5, 6}); // changes in the skipped frame and stays
    c.set(1, 0, {4, 5, 6});
    c.set(2, 0, {7, 8, 9}); // changes only in the frame sent
    encode(encoder, a);
    // Pixel 0 differs only in b, which the encoder never saw, so comparing with a leaves pixels 1
    // and 2.
    auto e = encode(encoder, c); // b is never sent
    EXPECT_EQ(positions(e), (std::vector<std::pair<unsigned, unsigned>>{{1, 0}, {2, 0}}));
}

TEST(delta, a_forced_lossy_type_compares_the_values_as_decoded) {
    frame_encoder encoder(2, 1, 0, 0, 4);
    test_frame a(2, 1, 3);
    a.set(0, 0, {0x81, 0x41, 0x21});
    a.set(1, 0, {0x00, 0x00, 0x00});
    auto first = encode(encoder, a);
    ASSERT_EQ(first.records.size(), 2u);
    EXPECT_EQ(first.records[0].type, 4);
    EXPECT_EQ(first.records[0].p, (pixel{0, 0, 0x80, 0x40, 0x00, 255}));
    // 3-3-2 cuts 0x81, 0x41, 0x21 to 0x80, 0x40, 0x00, so pixel 0 counts as inexact; the black
    // pixel loses nothing.
    EXPECT_EQ(first.counts.inexact, 1u);

    test_frame b = a;
    b.set(0, 0, {0x9F, 0x5F, 0x3F}); // the same 3-3-2 value
    EXPECT_TRUE(encode(encoder, b).records.empty());
    b.set(0, 0, {0xA0, 0x5F, 0x3F}); // red's top bits change
    auto third = encode(encoder, b);
    ASSERT_EQ(third.records.size(), 1u);
    EXPECT_EQ(third.records[0].p, (pixel{0, 0, 0xA0, 0x40, 0x00, 255}));
}

TEST(delta, a_whole_frame_sends_every_pixel_again) {
    frame_encoder encoder(5, 3, 0, 0, -1);
    test_frame a(5, 3, 3, 0x42);
    encode(encoder, a);
    EXPECT_EQ(encode(encoder, a, true).records.size(), 15u);
    EXPECT_TRUE(encode(encoder, a).records.empty());
}

TEST(delta, transparent_pixels_are_never_sent_and_keep_what_was_sent) {
    frame_encoder encoder(2, 1, 0, 0, -1);
    test_frame a(2, 1, 4);
    a.set(0, 0, {0xFF, 0, 0, 255});
    a.set(1, 0, {0, 0, 0xFF, 0});
    auto e = encode(encoder, a, true);
    EXPECT_EQ(positions(e), (std::vector<std::pair<unsigned, unsigned>>{{0, 0}}));
    test_frame b = a;
    b.set(0, 0, {0xFF, 0, 0, 0}); // transparent: the screen keeps red
    // A transparent pixel must not replace the red the encoder remembers, or the next encode of a
    // would send pixel 0 again.
    EXPECT_TRUE(encode(encoder, b).records.empty());
    EXPECT_TRUE(encode(encoder, a).records.empty()) << "red again: already on the screen";
    EXPECT_TRUE(encode(encoder, b, true).records.empty());
}

TEST(delta, coordinates_past_12_bits_go_wide_and_past_the_types_reach_are_left_out) {
    // Offsets 4094 and -1 put the columns at x = 4094 to 4097 and the rows at y = -1 and 0, across
    // both the 12-bit limit of 4095 and the top edge.
    frame_encoder automatic(4, 2, 4094, -1, -1);
    test_frame a(4, 2, 3, 0x33);
    auto e = encode(automatic, a);
    std::map<unsigned, int> type_at_x;
    for (const received &r : e.records) {
        EXPECT_EQ(r.p.y, 0u) << "row -1 lies off the screen";
        type_at_x[r.p.x] = r.type;
    }
    EXPECT_EQ(type_at_x, (std::map<unsigned, int>{{4094, 2}, {4095, 2}, {4096, 0}, {4097, 0}}));
    EXPECT_EQ(automatic.outside(), 4u);

    frame_encoder packed(4, 2, 4094, -1, 2);
    EXPECT_EQ(positions(encode(packed, a)),
              (std::vector<std::pair<unsigned, unsigned>>{{4094, 0}, {4095, 0}}));
    // The 4 pixels of row -1, plus x = 4096 and 4097 of row 0, which type 2 cannot address.
    EXPECT_EQ(packed.outside(), 6u);
}

// ---- refresh schedule ----

// How many times a still clip of `seconds` at `fps` sends each pixel.
int sends_of_each_pixel(double refresh, double seconds, double fps) {
    refresh_schedule schedule(refresh);
    int sends = 1; // the first frame
    // The first frame is counted above, so i starts at 1. At 25 fps the last of 75 frames is at 74
    // / 25 = 2.96 s, so a refresh due at 3 s falls outside the clip.
    for (int i = 1; i < int(seconds * fps); ++i)
        sends += schedule.whole(i / fps);
    return sends;
}

TEST(refresh, a_three_second_still_clip_sends_each_pixel_as_often_as_the_refresh_says) {
    EXPECT_EQ(sends_of_each_pixel(2, 3, 25), 2);
    EXPECT_EQ(sends_of_each_pixel(1, 3, 25), 3);
    EXPECT_EQ(sends_of_each_pixel(0, 3, 25), 1);
    // 3 * 29.97 = 89.91 gives 89 frames; the refreshes due at 0.5, 1, 1.5, 2 and 2.5 s add five
    // sends to the first.
    EXPECT_EQ(sends_of_each_pixel(0.5, 3, 29.97), 6);
}

TEST(refresh, a_skipped_refresh_frame_makes_the_next_frame_sent_whole_once) {
    refresh_schedule schedule(2);
    std::vector<bool> whole;
    // Due times stay on multiples of 2: the late refresh at 2.5 does not move the next from 4 to
    // 4.5, so 4.1 goes whole. By 9.0 both 6 and 8 have passed, yet one whole frame covers them.
    for (double at : {0.0, 1.9, 2.5, 3.9, 4.1, 5.0, 9.0, 9.5, 10.0})
        whole.push_back(schedule.whole(at));
    EXPECT_EQ(whole,
              (std::vector<bool>{false, false, true, false, true, false, true, false, true}));
}

} // namespace
