/*
 * Holds the pixel encoder to three things: the bytes it writes, the record type it picks, and what
 * a decoder gets back. Fixed tables pin single records and type choices, then random pixels go
 * through wire::encode and decode_record and are compared with what the type can carry. The last
 * test joins the parts: the type from choose_type is given to encode, and the decoded pixels must
 * equal the originals in value and order.
 */
#include "datagram.h"
#include "screen_model.h"
#include "wire.h"

#include <gtest/gtest.h>
#include <random>

namespace {

using bytes = std::vector<uint8_t>;
using wire::pixel;

// ---- byte-exact records, worked out by hand ----

struct record_row {
    const char *name;
    int type;
    pixel p;
    bytes expected; // the datagram: header, then the one record
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing row would be printed as raw bytes.
void PrintTo(const record_row &row, std::ostream *os) {
    *os << row.name;
}

// Types 0 and 1 store 16-bit coordinates low byte first. The others pack two 12-bit ones into
// three bytes: 0x123, 0x456 gives 23, then 16 (top digit of x, low digit of y), then 45. Type 4
// keeps the top 3, 3 and 2 bits of the colours: A0, 60, 80 is 101 011 10 = AE. Type 5 keeps the
// top two bits of four channels: 80, 40, C0, 80 is 10 01 11 10 = 9E.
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
    auto datagrams = wire::encode(std::span(&row.p, 1), row.type);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0], row.expected);
}

INSTANTIATE_TEST_SUITE_P(rows, record_bytes, testing::ValuesIn(record_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- choice of type ----

struct choice_row {
    const char *name;
    std::vector<pixel> pixels;
    int expected;
};

void PrintTo(const choice_row &row, std::ostream *os) {
    *os << row.name;
}

// One pixel can rule a type out for the whole list. Blue 32 lies below the two bits that type 4
// keeps, so that row falls back to type 2. Alpha 255 is not a multiple of 64, so one opaque pixel
// among 2-2-2-2 ones forces type 3. 0x1000 is the first coordinate that does not fit in 12 bits.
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
    // The distribution is over int because the standard does not allow one over uint8_t; the
    // values are narrowed afterwards.
    std::uniform_int_distribution<int> coordinate(0, max_coordinate), byte(0, 255);
    std::vector<pixel> pixels(count);
    for (pixel &p : pixels)
        p = {uint16_t(coordinate(random)), uint16_t(coordinate(random)), uint8_t(byte(random)),
             uint8_t(byte(random)),        uint8_t(byte(random)),        uint8_t(byte(random))};
    return pixels;
}

std::vector<pixel> decode_all(const std::vector<bytes> &datagrams, int type) {
    std::vector<pixel> out;
    // Decoding starts after the two header bytes and stops when less than a whole record is left,
    // so leftover bytes are ignored here; the round trip checks for them itself.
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
    // The most records that fit in 1152 bytes after the header: for type 0, 7 bytes each, 2 + 164
    // * 7 = 1150, and one more would make 1157.
    const size_t most[] = {164, 143, 191, 164, 287, 287};
    const size_t count = most[type] * 3 + 5; // three full datagrams and a short one
    // Packed types have 12 bits for a coordinate, so larger ones could not come back.
    auto pixels = random_pixels(count, wire::is_packed(type) ? 0xFFF : 0xFFFF, unsigned(type));
    auto datagrams = wire::encode(pixels, type);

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
        const pixel want = carried(type, pixels[i]);
        ASSERT_EQ(decoded[i], want) << "pixel " << i;
        // The sender's own idea of what a pixel turns into must agree with what the decoder
        // produced.
        EXPECT_EQ(wire::quantise(type, pixels[i]), want);
    }
}

INSTANTIATE_TEST_SUITE_P(types, round_trip, testing::Range(0, 6));

TEST(round_trip, the_automatic_type_is_exact) {
    for (unsigned seed = 0; seed < 20; ++seed) {
        // Odd seeds keep coordinates within 12 bits so that the packed types can be chosen; even
        // seeds go past them. 500 pixels need more than one datagram in any type.
        auto pixels = random_pixels(500, seed % 2 ? 0xFFF : 0xFFFF, seed);
        if (seed % 4 == 1) // make them all opaque 3-3-2 colours
            for (pixel &p : pixels)
                p.red &= 0xE0, p.green &= 0xE0, p.blue &= 0xC0, p.alpha = 255;
        // Setting 0x40 before masking lifts alpha 0 to 64, and also turns 0x80 into 0xC0, so the
        // alphas here are 64 or 192.
        if (seed % 4 == 3) // all 2-2-2-2, none transparent
            for (pixel &p : pixels)
                p.red &= 0xC0, p.green &= 0xC0, p.blue &= 0xC0,
                    p.alpha = uint8_t(p.alpha | 0x40) & 0xC0;
        int type = wire::choose_type(pixels);
        EXPECT_EQ(decode_all(wire::encode(pixels, type), type), pixels) << "seed " << seed;
    }
}

} // namespace
