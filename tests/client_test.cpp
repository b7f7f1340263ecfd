// The sender's parts on their own: the record type each pixel goes in, the grouping of records
// into datagrams, delta frames against what was sent, the refresh schedule and the pacer.
#include "animation.h"
#include "datagram.h"
#include "encode.h"
#include "pacer.h"
#include "transport.h"
#include "wire.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

namespace {

using bytes = std::vector<uint8_t>;
using wire::pixel;

// ---- the cheapest type of one pixel ----

struct type_row {
    // GoogleTest uses this as the suffix of the test's name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char *name;
    // Given as x, y, red, green, blue, alpha.
    pixel p;
    int expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `type_row`; without it a failure would print the row as raw bytes.
void PrintTo(const type_row &row, std::ostream *os) {
    *os << row.name;
}

// The rows sit in pairs on either side of a limit. Blue keeps two bits in 3-3-2, so 0x40 (bit 6)
// still fits type 4 while 0x20 (bit 5) needs the full colour of type 2. Type 5 takes alpha 64, 128
// or 192 only: 63 and 65 both fall back to type 3.
const type_row type_rows[] = {
    // Coordinates: 12 bits or 16.
    {"x4095_y4095_packed", {4095, 4095, 224, 224, 192, 255}, 4},
    {"x4096_opaque_wide", {4096, 0, 224, 224, 192, 255}, 0},
    {"y4096_opaque_wide", {0, 4096, 1, 2, 3, 255}, 0},
    {"x4096_translucent_wide", {4096, 4095, 192, 192, 192, 192}, 1},
    {"y65535_translucent_wide", {0, 65535, 1, 2, 3, 7}, 1},
    // Opaque: 3-3-2 exactly, or not.
    {"opaque_332_black", {0, 0, 0, 0, 0, 255}, 4},
    {"opaque_332_top_bits", {1, 1, 0xE0, 0xE0, 0xC0, 255}, 4},
    {"opaque_red_bit_4", {1, 1, 0xF0, 0xE0, 0xC0, 255}, 2},
    {"opaque_red_bit_0", {1, 1, 0x01, 0, 0, 255}, 2},
    {"opaque_green_bit_4", {1, 1, 0, 0x10, 0, 255}, 2},
    {"opaque_green_bit_0", {1, 1, 0, 0x01, 0, 255}, 2},
    {"opaque_blue_bit_5", {1, 1, 0, 0, 0x20, 255}, 2},
    {"opaque_blue_bit_0", {1, 1, 0, 0, 0x01, 255}, 2},
    {"opaque_blue_bit_6", {1, 1, 0, 0, 0x40, 255}, 4},
    {"opaque_222_colour_is_332", {1, 1, 0xC0, 0x40, 0x80, 255}, 4},
    // Translucent: 2-2-2 with a 2-bit alpha, or not.
    {"alpha64_222", {2, 3, 0xC0, 0x40, 0x80, 64}, 5},
    {"alpha128_222", {2, 3, 0, 0, 0, 128}, 5},
    {"alpha192_222", {2, 3, 0xC0, 0xC0, 0xC0, 192}, 5},
    {"alpha63_222", {2, 3, 0xC0, 0x40, 0x80, 63}, 3},
    {"alpha65_222", {2, 3, 0xC0, 0x40, 0x80, 65}, 3},
    {"alpha254_222", {2, 3, 0xC0, 0x40, 0x80, 254}, 3},
    {"alpha1_222", {2, 3, 0, 0, 0, 1}, 3},
    {"alpha64_red_bit_5", {2, 3, 0xE0, 0x40, 0x80, 64}, 3},
    {"alpha64_green_bit_0", {2, 3, 0xC0, 0x41, 0x80, 64}, 3},
    {"alpha64_blue_bit_5", {2, 3, 0xC0, 0x40, 0xA0, 64}, 3},
};

class cheapest_type : public testing::TestWithParam<type_row> {};

TEST_P(cheapest_type, is_the_smallest_record_that_carries_the_pixel_exactly) {
    const type_row &row = GetParam();
    // The `wire::` is needed: inside this namespace the bare name means the fixture class above.
    EXPECT_EQ(wire::cheapest_type(row.p), row.expected);
}

INSTANTIATE_TEST_SUITE_P(rows, cheapest_type, testing::ValuesIn(type_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- records back from datagrams, by the server's own decoder ----

struct received {
    // Taken from the first byte of the datagram, which holds for every record in it.
    int type;
    pixel p;
};

// Turns datagrams back into pixels, in the order they were sent. Along the way it checks that each
// one is at most 1152 bytes and that what follows the two-byte header is a whole number of
// records. These checks do not stop the test, so a bad size is reported along with whatever else
// fails.
std::vector<received> decode_all(const std::vector<bytes> &datagrams) {
    std::vector<received> out;
    for (const bytes &d : datagrams) {
        EXPECT_LE(d.size(), 1152u);
        EXPECT_EQ((d.size() - 2) % record_sizes[d[0]], 0u);
        // The bound is on the end of the record, so a cut record at the end is never decoded.
        for (size_t o = 2; o + record_sizes[d[0]] <= d.size(); o += record_sizes[d[0]]) {
            decoded_pixel q = decode_record(d[0], d.data() + o);
            out.push_back({d[0], {uint16_t(q.x), uint16_t(q.y), q.red, q.green, q.blue, q.alpha}});
        }
    }
    return out;
}

// Records that fit after the header, by type: (1152 - 2) / record size, rounded down. With 7-byte
// records that is 1150 / 7 = 164, with 4-byte records 287.
const size_t per_datagram[6] = {164, 143, 191, 164, 287, 287};

TEST(grouping, fills_one_datagram_per_type_and_leaves_only_the_last_of_each_short) {
    // Interleaved: counts of each type that need two, one or three datagrams.
    const size_t wanted[6] = {164 + 1, 0, 191 + 5, 10, 287 * 2 + 3, 287};
    std::vector<pixel> pixels;
    size_t made[6] = {};
    // The sum is the total of `wanted`, 1235, so the loop ends once every type has its count. The
    // two must be changed together: a larger sum would never be reached.
    for (uint16_t i = 0; pixels.size() < 165 + 196 + 10 + 577 + 287; ++i) {
        const int t = i % 6;
        // A type that has its count is passed over while the others go on. Type 1 wants none, so
        // it is passed over from the start and needs no line below.
        if (made[t] == wanted[t]) continue;
        ++made[t];
        // Each `i` gives a position of its own. x stays below 3000, within 12 bits, so only the
        // 5000 added for type 0 forces wide coordinates.
        uint16_t x = uint16_t(i % 3000), y = uint16_t(i / 3000);
        if (t == 0) pixels.push_back({uint16_t(5000 + x), y, 1, 2, 3, 255});
        if (t == 2) pixels.push_back({x, y, 1, 2, 3, 255});
        if (t == 3) pixels.push_back({x, y, 1, 2, 3, 100});
        if (t == 4) pixels.push_back({x, y, 0x20, 0x40, 0x80, 255});
        if (t == 5) pixels.push_back({x, y, 0x40, 0x80, 0xC0, 128});
    }
    pixels.push_back({7, 7, 1, 2, 3, 0}); // draws nothing: left out

    const auto datagrams = wire::encode_cheapest(pixels);
    std::map<int, std::vector<size_t>> sizes;
    for (const bytes &d : datagrams)
        sizes[d[0]].push_back((d.size() - 2) / record_sizes[d[0]]);
    // Works out the split by hand: 577 records of type 4 must come as 287, 287 and 3. For type 1
    // both lists are empty, which proves that no datagram of an unused type is sent.
    for (int t = 0; t < 6; ++t) {
        std::vector<size_t> expected;
        for (size_t left = wanted[t]; left > 0; left -= std::min(left, per_datagram[t]))
            expected.push_back(std::min(left, per_datagram[t]));
        EXPECT_EQ(sizes[t], expected) << "records per datagram of type " << t;
    }
    // Every pixel arrives once, exactly, in its order within its type.
    auto back = decode_all(datagrams);
    // One less than was given, for the transparent pixel.
    ASSERT_EQ(back.size(), pixels.size() - 1);
    // Compared type by type because grouping changes the order between types; only the order
    // within one type is promised.
    std::map<int, std::vector<pixel>> by_type_sent, by_type_back;
    for (const pixel &p : pixels)
        if (p.alpha != 0) by_type_sent[wire::cheapest_type(p)].push_back(p);
    for (const received &r : back)
        by_type_back[r.type].push_back(r.p);
    EXPECT_EQ(by_type_back, by_type_sent);
}

// ---- delta frames ----

// Frames as the encoder sees them, RGB or RGBA.
struct test_frame {
    unsigned width, height, channels;
    bytes data;
    // `fill` goes into every byte, then RGBA frames get alpha 255, so a frame starts opaque
    // whatever the fill.
    test_frame(unsigned w, unsigned h, unsigned c, uint8_t fill = 0)
        : width(w), height(h), channels(c), data(size_t(w) * h * c, fill) {
        if (c == 4)
            for (size_t i = 3; i < data.size(); i += 4)
                data[i] = 255;
    }
    // Overwrites one pixel. `v` must hold as many values as the frame has channels, since a longer
    // list would run into the next pixel.
    void set(unsigned x, unsigned y, std::initializer_list<uint8_t> v) {
        std::copy(v.begin(), v.end(), data.begin() + ptrdiff_t((size_t(y) * width + x) * channels));
    }
    // The view points into `data`, so the frame must outlive it.
    frame_view view() const { return {width, height, channels, data.data()}; }
};

struct encoded_frame {
    std::vector<received> records;
    frame_encoder::counts counts;
};

// Sends one frame through `encoder` and decodes what came out. The encoder remembers what it has
// sent, so the order of calls on the same encoder is part of each test.
encoded_frame encode(frame_encoder &encoder, const test_frame &f, bool whole = false) {
    std::vector<bytes> datagrams;
    // The span does not own its bytes, so each datagram is copied to outlast the callback.
    wire::datagram_builder out(
        [&](std::span<const uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); });
    auto counts = encoder.encode(f.view(), whole, out);
    // Datagrams that are not yet full come out only here; without it the decoded records would
    // lack them.
    out.flush();
    return {decode_all(datagrams), counts};
}

// Sorted by x, then y, because records arrive grouped by type and not in screen order. Duplicates
// are kept, so a pixel sent twice fails the comparison.
std::vector<std::pair<unsigned, unsigned>> positions(const encoded_frame &e) {
    std::vector<std::pair<unsigned, unsigned>> xy;
    for (const received &r : e.records)
        xy.emplace_back(r.p.x, r.p.y);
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
        // The pixel at x 3 is the only one that 3-3-2 carries exactly; the 0x10 in the other two
        // has bits below the top three.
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
    // Compared with `b`, the changes would be x 0 and x 2, and x 1 would be missed. Compared with
    // `a`, the last frame sent, they are x 1 and x 2.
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
    // Black survives 3-3-2 unchanged, so only the first pixel counts as inexact.
    EXPECT_EQ(first.counts.inexact, 1u);

    test_frame b = a;
    // 0x9F keeps its top three bits as 0x80, 0x5F becomes 0x40, and 0x3F loses both of blue's bits
    // to 0x00: just what was sent before.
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
    // The whole frame also counts as sent, so the same frame after it has no changes.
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
    EXPECT_TRUE(encode(encoder, b).records.empty());
    EXPECT_TRUE(encode(encoder, a).records.empty()) << "red again: already on the screen";
    // Even a whole frame leaves out pixels with alpha 0, and here both have it.
    EXPECT_TRUE(encode(encoder, b, true).records.empty());
}

TEST(delta, coordinates_past_12_bits_go_wide_and_past_the_types_reach_are_left_out) {
    frame_encoder automatic(4, 2, 4094, -1, -1);
    test_frame a(4, 2, 3, 0x33);
    auto e = encode(automatic, a);
    std::map<unsigned, int> type_at_x;
    for (const received &r : e.records) {
        EXPECT_EQ(r.p.y, 0u) << "row -1 lies off the screen";
        type_at_x[r.p.x] = r.type;
    }
    EXPECT_EQ(type_at_x, (std::map<unsigned, int>{{4094, 2}, {4095, 2}, {4096, 0}, {4097, 0}}));
    // The four pixels of row -1.
    EXPECT_EQ(automatic.outside(), 4u);

    frame_encoder packed(4, 2, 4094, -1, 2);
    EXPECT_EQ(positions(encode(packed, a)),
              (std::vector<std::pair<unsigned, unsigned>>{{4094, 0}, {4095, 0}}));
    // Type 2 is forced, so x 4096 and 4097 cannot go wide and are left out too: 4 + 2.
    EXPECT_EQ(packed.outside(), 6u);
}

// ---- refresh schedule ----

// How many times a still clip of `seconds` at `fps` sends each pixel.
int sends_of_each_pixel(double refresh, double seconds, double fps) {
    refresh_schedule schedule(refresh);
    int sends = 1; // the first frame
    // Starts at frame 1, as the first is already counted. At 25 frames a second the last of 75
    // frames is at 2.96 s, so a refresh of 1 falls due at 1 s and 2 s but not at 3 s: three sends
    // in all.
    for (int i = 1; i < int(seconds * fps); ++i)
        sends += schedule.whole(i / fps);
    return sends;
}

TEST(refresh, a_three_second_still_clip_sends_each_pixel_as_often_as_the_refresh_says) {
    EXPECT_EQ(sends_of_each_pixel(2, 3, 25), 2);
    EXPECT_EQ(sends_of_each_pixel(1, 3, 25), 3);
    EXPECT_EQ(sends_of_each_pixel(0, 3, 25), 1);
    EXPECT_EQ(sends_of_each_pixel(0.5, 3, 29.97), 6);
}

TEST(refresh, a_skipped_refresh_frame_makes_the_next_frame_sent_whole_once) {
    refresh_schedule schedule(2);
    std::vector<bool> whole;
    // Refreshes fall due at multiples of 2 s, not 2 s after the last one: the one sent late at 2.5
    // does not delay the next, due at 4 and sent at 4.1. By 9.0 both 6 and 8 have passed, yet only
    // one whole frame follows.
    for (double at : {0.0, 1.9, 2.5, 3.9, 4.1, 5.0, 9.0, 9.5, 10.0})
        whole.push_back(schedule.whole(at));
    EXPECT_EQ(whole,
              (std::vector<bool>{false, false, true, false, true, false, true, false, true}));
}

// ---- GIF delays ----

TEST(gif_delays, a_stored_0_counts_as_100_ms_and_fps_replaces_every_delay) {
    EXPECT_DOUBLE_EQ(frame_seconds(0, 0), 0.1);
    EXPECT_DOUBLE_EQ(frame_seconds(10, 0), 0.01);
    EXPECT_DOUBLE_EQ(frame_seconds(2500, 0), 2.5);
    // A rate given by the caller wins even over the 100 ms that a stored 0 stands for.
    EXPECT_DOUBLE_EQ(frame_seconds(0, 25), 0.04);
    EXPECT_DOUBLE_EQ(frame_seconds(500, 29.97), 1 / 29.97);
}

// ---- pacing ----

using namespace std::chrono_literals;

// The most datagrams admitted in any window of `window` that starts at an admission.
size_t most_in_any_window(const std::vector<clock_type::time_point> &times,
                          clock_type::duration window) {
    size_t most = 0;
    // `times` must be in ascending order, so `j` never has to move back. Windows that start at an
    // admission are enough: any other can be slid forward to its first admission without losing
    // one. The end is excluded: for 0, 20, 50 and 60 ms and a 50 ms window, the first holds 2 and
    // the second 3.
    for (size_t i = 0, j = 0; i < times.size(); ++i) {
        while (j < times.size() && times[j] < times[i] + window)
            ++j;
        most = std::max(most, j - i);
    }
    return most;
}

struct pacing_row {
    const char *name;
    // In datagrams per second.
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
    // The clock is read only once. From here time is simulated by moving `now`, so the test never
    // sleeps.
    const auto start = clock_type::now();
    pacer pace(row.rate);
    std::vector<clock_type::time_point> admitted;
    auto now = start + row.idle;
    for (size_t f = 0; f < row.frames; ++f) {
        // A frame starts on schedule, or at once if the one before ran past it. At 2000 a second,
        // 150 datagrams take longer than the 40 ms interval, so that row falls ever further
        // behind.
        now = std::max(now, start + row.idle + row.interval * long(f));
        for (size_t i = 0; i < row.per_frame; ++i) {
            auto at = pace.admit(now);
            ASSERT_GE(at, now) << "admitted before it was asked for";
            admitted.push_back(now = at); // the sender waits until then, then asks again
        }
    }
    // What the rate allows in 50 ms plus a burst of 32: 1032 at 20000 a second, 37 at 100.
    const size_t bound = size_t(row.rate / 20) + 32;
    EXPECT_LE(most_in_any_window(admitted, 50ms), bound);
    // And it does not hold back more than it must: the whole flood takes (n - 32) / rate.
    if (row.frames == 1) {
        const double took =
            std::chrono::duration<double>(admitted.back() - admitted.front()).count();
        // For 5000 datagrams at 20000 a second that is 4968 / 20000 = 0.2484 s, give or take 2 ms.
        EXPECT_NEAR(took, (double(row.per_frame) - 32) / row.rate, 2e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(rows, pacing, testing::ValuesIn(pacing_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
