/*
 * Checks how pixels become datagrams: a two-byte header with the type first, then fixed-size
 * records of one of six types, 0 to 5. Tables of worked examples pin the exact bytes and the
 * choice of type, for a whole list and for a single pixel. Generated pixels then go through the
 * encoder and back through the decoder, and are compared with what was sent. The expected counts
 * all follow from a limit of 1152 bytes a datagram, so a change of header, limit or record size
 * affects several tests at once.
 */
#include "datagram.h"
#include "records.h"
#include "screen_model.h"
#include "wire.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {

using bytes = std::vector<uint8_t>;
using wire::pixel;

// ---- byte-exact records, worked out by hand ----

struct record_row {
    // Becomes part of the test's name, so it must be unique in its table and use only letters,
    // digits and underscores.
    const char *name;
    int type;
    pixel p;
    bytes expected; // the datagram: header, then the one record
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type; without it a failure would print the row as raw bytes.
void PrintTo(const record_row &row, std::ostream *os) {
    *os << row.name;
}

// Types 0 and 1 carry each coordinate as 16 bits, low byte first. The others pack two 12-bit
// coordinates into three bytes: low eight bits of x, then the top four of x above the low four of
// y, then the top eight of y. So 0x123 and 0x456 give 23 16 45. Type 4 packs colour as 3-3-2 bits:
// 0xA0, 0x60, 0x80 are 101, 011, 10, which make 0xAE. Type 5 gives two bits each to red, green,
// blue and alpha: 10, 01, 11, 10 make 0x9E.
const record_row record_rows[] = {
    {"type0", 0, {0x1234, 0xABCD, 1, 2, 3, 255}, {0, 0, 0x34, 0x12, 0xCD, 0xAB, 1, 2, 3}},
    {"type1", 1, {0x0102, 0x0304, 4, 5, 6, 7}, {1, 0, 0x02, 0x01, 0x04, 0x03, 4, 5, 6, 7}},
    {"type2_0x123_0x456", 2, {0x123, 0x456, 7, 8, 9, 255}, {2, 0, 0x23, 0x16, 0x45, 7, 8, 9}},
    {"type2_0xfff_0xfff", 2, {0xFFF, 0xFFF, 0, 0, 0, 255}, {2, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0}},
    {"type3", 3, {0x0AB, 0xCDE, 1, 2, 3, 4}, {3, 0, 0xAB, 0x0E, 0xCD, 1, 2, 3, 4}},
    {"type4_white", 4, {1, 2, 224, 224, 192, 255}, {4, 0, 0x01, 0x02, 0x00, 0xFF}},
    {"type4_0xAE", 4, {1, 2, 0xA0, 0x60, 0x80, 255}, {4, 0, 0x01, 0x02, 0x00, 0xAE}},
    {"type5_0x9E", 5, {0x100, 0x010, 0x80, 0x40, 0xC0, 0x80}, {5, 0, 0x00, 0x10, 0x01, 0x9E}},
    {"type5_0xFF", 5, {0, 0, 192, 192, 192, 192}, {5, 0, 0, 0, 0, 0xFF}},
};

class record_bytes : public testing::TestWithParam<record_row> {};

TEST_P(record_bytes, match_the_bytes_worked_out_by_hand) {
    const record_row &row = GetParam();
    // The type is forced here, so these rows test the layout alone and not the choice of type.
    auto datagrams = wire::encode(std::span(&row.p, 1), row.type);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], row.expected);
}

INSTANTIATE_TEST_SUITE_P(rows, record_bytes, testing::ValuesIn(record_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- choice of type ----

struct choice_row {
    const char *name;
    // One type has to serve the whole list, so a single pixel can force a larger record on all the
    // others.
    std::vector<pixel> pixels;
    int expected;
};

void PrintTo(const choice_row &row, std::ostream *os) {
    *os << row.name;
}

// An opaque pixel among 2-2-2-2 ones rules out type 5, because alpha 255 is not a value with only
// its top two bits set, and the translucent one rules out type 4; type 3 is left. A blue of 32 is
// below the two bits that 3-3-2 keeps, hence type 2.
const choice_row choice_rows[] = {
    {"empty", {}, -1},
    {"opaque_full_colour_small", {{1, 1, 1, 2, 3, 255}}, 2},
    {"translucent_full_colour_small", {{1, 1, 1, 2, 3, 255}, {2, 2, 1, 2, 3, 100}}, 3},
    {"opaque_332", {{0, 0, 224, 32, 64, 255}, {4095, 4095, 0, 0, 192, 255}}, 4},
    {"opaque_332_but_one_blue_bit_low", {{0, 0, 224, 32, 32, 255}}, 2},
    {"translucent_2222", {{0, 0, 192, 64, 128, 64}, {1, 0, 0, 0, 0, 192}}, 5},
    {"2222_colours_but_opaque_is_332", {{0, 0, 192, 64, 128, 255}}, 4},
    {"2222_colours_mixed_with_opaque", {{0, 0, 192, 64, 128, 128}, {1, 0, 0, 0, 0, 255}}, 3},
    {"2222_but_alpha_not_top_bits", {{0, 0, 192, 64, 128, 100}}, 3},
    {"x_past_12_bits_opaque", {{0x1000, 0, 224, 224, 192, 255}}, 0},
    {"y_past_12_bits_translucent", {{0, 0x1000, 192, 192, 192, 192}}, 1},
};

class type_choice : public testing::TestWithParam<choice_row> {};

TEST_P(type_choice, is_the_most_compact_exact_type) {
    EXPECT_EQ(wire::choose_type(GetParam().pixels), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(rows, type_choice, testing::ValuesIn(choice_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- datagram filling and round trip through the server's decoder ----

std::vector<pixel> random_pixels(size_t count, uint16_t max_coordinate, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> coordinate(0, max_coordinate), byte(0, 255);
    std::vector<pixel> pixels(count);
    for (pixel &p : pixels)
        p = {uint16_t(coordinate(random)), uint16_t(coordinate(random)), uint8_t(byte(random)),
             uint8_t(byte(random)),        uint8_t(byte(random)),        uint8_t(byte(random))};
    return pixels;
}

// The caller supplies the type; the header is skipped, not read. A partial record at the end is
// dropped silently, so callers that care must check the datagram's length themselves.
std::vector<pixel> decode_all(const std::vector<bytes> &datagrams, int type) {
    std::vector<pixel> out;
    for (const bytes &d : datagrams)
        for (size_t o = 2; o + record_sizes[size_t(type)] <= d.size();
             o += record_sizes[size_t(type)]) {
            decoded_pixel q = decode_record(unsigned(type), d.data() + o);
            out.push_back({uint16_t(q.x), uint16_t(q.y), q.red, q.green, q.blue, q.alpha});
        }
    return out;
}

class round_trip : public testing::TestWithParam<int> {};

TEST_P(round_trip, gives_back_the_pixels_as_the_type_carries_them) {
    const int type = GetParam();
    // Whole records that fit in 1152 bytes after the header: for type 0, 1150 / 7 gives 164, and
    // for type 5, 1150 / 4 gives 287.
    const size_t most[] = {164, 143, 191, 164, 287, 287};
    const size_t count = most[type] * 3 + 5; // three full datagrams and a short one
    // Packed types hold only 12 bits of a coordinate, so larger values could not come back
    // unchanged.
    auto pixels = random_pixels(count, wire::is_packed(type) ? 0xFFF : 0xFFFF, unsigned(type));
    auto datagrams = wire::encode(pixels, type);

    // Fatal on a mismatch, since the sizes checked below assume three full datagrams and then one
    // of five records.
    ASSERT_EQ(datagrams.size(), 4u);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const bytes &d = datagrams[i];
        EXPECT_LE(d.size(), 1152u);
        EXPECT_EQ(d[0], type);
        EXPECT_EQ(d[1], 0);
        EXPECT_EQ((d.size() - 2) % record_sizes[size_t(type)], 0u) << "a partial record";
        EXPECT_EQ(d.size(), 2 + (i < 3 ? most[type] : 5) * record_sizes[size_t(type)]);
    }

    auto decoded = decode_all(datagrams, type);
    ASSERT_EQ(decoded.size(), count);
    for (size_t i = 0; i < count; ++i) {
        // Colour and alpha may lose bits in a forced type, so the decoded pixel is compared with
        // its carried form and not with the original; quantise must agree with that same form.
        const pixel want = carried(type, pixels[i]);
        ASSERT_EQ(decoded[i], want) << "pixel " << i;
        EXPECT_EQ(wire::quantise(type, pixels[i]), want);
    }
}

INSTANTIATE_TEST_SUITE_P(types, round_trip, testing::Range(0, 6));

TEST(round_trip, the_automatic_type_is_exact) {
    for (unsigned seed = 0; seed < 20; ++seed) {
        // Odd seeds stay within 12 bits so that the packed types 4 and 5 can be chosen once the
        // colours are reduced below.
        auto pixels = random_pixels(500, seed % 2 ? 0xFFF : 0xFFFF, seed);
        if (seed % 4 == 1) // make them all opaque 3-3-2 colours
            for (pixel &p : pixels)
                p.red &= 0xE0, p.green &= 0xE0, p.blue &= 0xC0, p.alpha = 255;
        if (seed % 4 == 3) // all 2-2-2-2, none transparent
            for (pixel &p : pixels)
                p.red &= 0xC0, p.green &= 0xC0, p.blue &= 0xC0,
                    p.alpha = uint8_t(p.alpha | 0x40) & 0xC0;
        // No allowance for lost bits here: the chosen type must return the original pixels, in
        // order.
        int type = wire::choose_type(pixels);
        EXPECT_EQ(decode_all(wire::encode(pixels, type), type), pixels) << "seed " << seed;
    }
}

// ---- the cheapest type of one pixel ----

struct type_row {
    const char *name;
    pixel p;
    int expected;
};

void PrintTo(const type_row &row, std::ostream *os) {
    *os << row.name;
}

// Values sit on either side of each limit: 4095 is the last coordinate that fits 12 bits, and 4096
// forces type 0 or 1 however simple the colour. Single low bits are set one channel at a time, so
// a mask wrong in one channel fails its own row.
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
    EXPECT_EQ(wire::cheapest_type(row.p), row.expected);
}

INSTANTIATE_TEST_SUITE_P(rows, cheapest_type, testing::ValuesIn(type_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- records grouped into datagrams ----
// Every record of every datagram, by the server's own decoder; each datagram must be sound.
std::vector<received> decoded(const std::vector<bytes> &datagrams) {
    // Not fatal, so decoding still runs and the caller can report which records differ.
    EXPECT_TRUE(well_formed(datagrams)) << "a datagram is too long, too short or cut in a record";
    // The leading :: is needed: an unqualified call would find the two-argument decode_all of this
    // namespace and look no further.
    return ::decode_all(datagrams);
}

const size_t per_datagram[6] = {164, 143, 191, 164, 287, 287};

TEST(grouping, fills_one_datagram_per_type_and_leaves_only_the_last_of_each_short) {
    // Interleaved: counts of each type that need two, one or three datagrams.
    const size_t wanted[6] = {164 + 1, 0, 191 + 5, 10, 287 * 2 + 3, 287};
    std::vector<pixel> pixels;
    size_t made[6] = {};
    // The sum must equal the total of wanted, or the loop would not stop at the right place. Type
    // 1 has no branch below, so its count has to stay 0.
    for (uint16_t i = 0; pixels.size() < 165 + 196 + 10 + 577 + 287; ++i) {
        const int t = i % 6;
        if (made[t] == wanted[t]) continue;
        ++made[t];
        uint16_t x = uint16_t(i % 3000), y = uint16_t(i / 3000);
        // Starting x at 5000 puts it past 12 bits, which makes type 0 the cheapest for this opaque
        // pixel.
        if (t == 0) pixels.push_back({uint16_t(5000 + x), y, 1, 2, 3, 255});
        if (t == 2) pixels.push_back({x, y, 1, 2, 3, 255});
        if (t == 3) pixels.push_back({x, y, 1, 2, 3, 100});
        if (t == 4) pixels.push_back({x, y, 0x20, 0x40, 0x80, 255});
        if (t == 5) pixels.push_back({x, y, 0x40, 0x80, 0xC0, 128});
    }
    pixels.push_back({7, 7, 1, 2, 3, 0}); // draws nothing: left out

    const auto datagrams = wire::encode_cheapest(pixels);
    // Keyed by type because the order in which datagrams of different types come out is not part
    // of the check.
    std::map<int, std::vector<size_t>> sizes;
    for (const bytes &d : datagrams)
        sizes[d[0]].push_back((d.size() - 2) / record_sizes[d[0]]);
    for (int t = 0; t < 6; ++t) {
        std::vector<size_t> expected;
        // For type 4, 577 records give 287, 287 and 3; type 1 gives an empty list, matching the
        // empty entry that sizes[t] creates.
        for (size_t left = wanted[t]; left > 0; left -= std::min(left, per_datagram[t]))
            expected.push_back(std::min(left, per_datagram[t]));
        EXPECT_EQ(sizes[t], expected) << "records per datagram of type " << t;
    }
    // Every pixel arrives once, exactly, in its order within its type.
    auto back = decoded(datagrams);
    // One fewer than was passed in, for the pixel with alpha 0.
    ASSERT_EQ(back.size(), pixels.size() - 1);
    std::map<int, std::vector<pixel>> by_type_sent, by_type_back;
    for (const pixel &p : pixels)
        if (p.alpha != 0) by_type_sent[wire::cheapest_type(p)].push_back(p);
    for (const received &r : back)
        by_type_back[r.type].push_back(r.p);
    EXPECT_EQ(by_type_back, by_type_sent);
}

} // namespace
