/*
 * Draws hand-built datagrams onto an in-memory screen and compares the resulting bytes, first
 * through draw_datagram alone and then through receive_and_draw on a loopback socket. Neither call
 * is given the screen, so a memory_screen has to be constructed before the draw that should land
 * in it. The table rows run at 24 and 32 bits per pixel against a full copy of the screen memory,
 * so a stray write fails a row just as a missing pixel does.
 */
#include "datagram.h"
#include "local_ports.h"
#include "loopback_pair.h"
#include "memory_screen.h"
#include "receive_once.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using bytes = std::vector<uint8_t>;

struct expected_pixel {
    unsigned x, y;
    uint8_t red, green, blue;
};

struct datagram_row {
    const char *name;
    bytes datagram;
    std::vector<expected_pixel> pixels; // all other pixels keep the fill value
};

// GoogleTest finds this overload by the argument's type and prints the row's name instead of
// dumping the object.
void PrintTo(const datagram_row &row, std::ostream *os) {
    *os << row.name;
}

// Both sides exceed the largest expected coordinate, y = 0x456 = 1110, while 0xFFF = 4095 and
// 0xFFFF lie outside, which the dropped rows rely on.
constexpr unsigned width = 1200, height = 1200;
// A mid-range ground shows whether a blend read the old pixel. Rows with alpha 255 expect the new
// colour itself: the blend formula would turn 7 into (7 * 255) >> 8 = 6.
constexpr uint8_t fill_value = 200;

// Every expected value below is worked out by hand from the wire format: little-endian 16-bit
// coordinates, packed pairs x = p0 | (p1 & 0xF0) << 4, y = (p1 & 0x0F) | p2 << 4, and blends over
// the fill value 200: (200 * (256 - a)) >> 8 + (new * a) >> 8.
const datagram_row rows[] = {
    {"type0_one_record", {0, 0, 0x02, 0x01, 0x04, 0x03, 10, 20, 30}, {{258, 772, 10, 20, 30}}},
    {"type0_two_records",
     {0, 0, 1, 0, 2, 0, 1, 2, 3, 3, 0, 4, 0, 4, 5, 6},
     {{1, 2, 1, 2, 3}, {3, 4, 4, 5, 6}}},
    {"type1_opaque", {1, 0, 5, 0, 6, 0, 7, 8, 9, 255}, {{5, 6, 7, 8, 9}}},
    {"type1_half", {1, 0, 5, 0, 6, 0, 0, 255, 100, 128}, {{5, 6, 100, 227, 150}}},
    {"type1_alpha0_leaves_pixel", {1, 0, 5, 0, 6, 0, 0, 0, 0, 0}, {}},
    {"type2_packed_0x123_0x456", {2, 0, 0x23, 0x16, 0x45, 1, 2, 3}, {{0x123, 0x456, 1, 2, 3}}},
    {"type2_top_bits_of_x_and_y", {2, 0, 0x00, 0x40, 0x40, 9, 8, 7}, {{0x400, 0x400, 9, 8, 7}}},
    {"type3_opaque", {3, 0, 0x23, 0x16, 0x45, 1, 2, 3, 255}, {{0x123, 0x456, 1, 2, 3}}},
    {"type3_quarter", {3, 0, 0x23, 0x16, 0x45, 0, 255, 200, 64}, {{0x123, 0x456, 150, 213, 200}}},
    {"type4_white", {4, 0, 0x0A, 0x00, 0x00, 0xFF}, {{10, 0, 224, 224, 192}}},
    {"type4_black", {4, 0, 0x0A, 0x00, 0x00, 0x00}, {{10, 0, 0, 0, 0}}},
    {"type4_mixed_0xAE", {4, 0, 0x0A, 0x00, 0x00, 0xAE}, {{10, 0, 0xA0, 0x60, 0x80}}},
    {"type5_all_ones", {5, 0, 0x0A, 0x00, 0x00, 0xFF}, {{10, 0, 194, 194, 194}}},
    {"type5_alpha0_leaves_pixel", {5, 0, 0x0A, 0x00, 0x00, 0xFC}, {}},
    {"type5_mixed_0x9E", {5, 0, 0x0A, 0x00, 0x00, 0x9E}, {{10, 0, 164, 132, 196}}},
    {"type_6_ignored", {6, 0, 1, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8}, {}},
    {"type_255_ignored", {255, 0, 1, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8}, {}},
    {"header_only", {0, 0}, {}},
    {"type_byte_only", {4}, {}},
    {"empty", {}, {}},
    {"partial_trailing_record_dropped",
     {0, 0, 1, 0, 1, 0, 5, 5, 5, 2, 0, 2, 0, 6, 6},
     {{1, 1, 5, 5, 5}}},
    {"packed_partial_record_dropped", {4, 0, 1, 0, 0, 0xFF, 2, 0, 0}, {{1, 0, 224, 224, 192}}},
    {"x_0xffff_dropped_rest_drawn",
     {0, 0, 0xFF, 0xFF, 0, 0, 1, 1, 1, 7, 0, 7, 0, 2, 2, 2},
     {{7, 7, 2, 2, 2}}},
    {"packed_0xfff_dropped", {2, 0, 0xFF, 0xFF, 0xFF, 1, 1, 1}, {}},
    {"type0_later_record_wins",
     {0, 0, 3, 0, 3, 0, 1, 1, 1, 3, 0, 3, 0, 9, 8, 7},
     {{3, 3, 9, 8, 7}}},
    {"type1_later_record_blends_over_earlier",
     {1, 0, 3, 0, 3, 0, 0, 0, 0, 255, 3, 0, 3, 0, 200, 100, 0, 128},
     {{3, 3, 100, 50, 0}}},
};

class datagram_decoding : public testing::TestWithParam<std::tuple<unsigned, datagram_row>> {};

TEST_P(datagram_decoding, draws_exactly_the_expected_pixels) {
    const unsigned bpp = std::get<0>(GetParam());
    const datagram_row &row = std::get<1>(GetParam());
    memory_screen s(width, height, bpp);
    s.fill(fill_value);
    // Taken after the fill, so whatever row.pixels does not list must keep its bytes.
    std::vector<uint8_t> expected(s.memory().begin(), s.memory().end());
    const unsigned p = bpp / 8;
    for (const expected_pixel &e : row.pixels) {
        uint8_t *px = expected.data() + size_t(e.y) * s.line_length + e.x * p;
        // At 32 bits per pixel the fourth byte stays as filled, so the draw must not change it
        // either.
        px[0] = e.blue, px[1] = e.green, px[2] = e.red;
    }

    draw_datagram(row.datagram.data(), row.datagram.size());

    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), s.memory().begin()));
    for (const expected_pixel &e : row.pixels)
        EXPECT_EQ(s.bgr(e.x, e.y), (std::array<uint8_t, 3>{e.blue, e.green, e.red}))
            << "at " << e.x << "," << e.y;
    EXPECT_TRUE(s.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(rows, datagram_decoding,
                         testing::Combine(testing::Values(24u, 32u), testing::ValuesIn(rows)),
                         [](const auto &info) {
                             // Each row runs once per depth, so the suffix keeps the names unique,
                             // as in type4_white_24 and type4_white_32.
                             return std::get<1>(info.param).name + std::string("_") +
                                    std::to_string(std::get<0>(info.param));
                         });

// A capacity of 1152 bytes leaves 1150 for records: 7-byte records fit 164 times with 2 bytes
// over, 4-byte ones 287 times.
TEST(datagram, record_sizes_and_capacity) {
    // Largest whole numbers of records after the two header bytes.
    const size_t most[] = {164, 143, 191, 164, 287, 287};
    for (size_t type = 0; type < record_sizes.size(); ++type)
        EXPECT_EQ((datagram_capacity - 2) / record_sizes[type], most[type]) << "type " << type;
}

TEST(datagram, second_byte_has_no_effect) {
    memory_screen a(64, 64, 32);
    bytes d = {3, 0, 0x05, 0x06, 0x00, 10, 20, 30, 99};
    draw_datagram(d.data(), d.size());
    std::vector<uint8_t> first(a.memory().begin(), a.memory().end());
    // Alpha 99 blends, so each value gets a fresh screen; a second draw over the same pixel would
    // give another colour. Screen a still exists here, and the draw has to reach the newer b.
    for (int second : {1, 0x7F, 0xFF}) {
        memory_screen b(64, 64, 32);
        d[1] = uint8_t(second);
        draw_datagram(d.data(), d.size());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), b.memory().begin())) << second;
    }
}

TEST(datagram, bytes_past_the_length_are_never_drawn) {
    // The buffer holds a stale second record from an earlier, longer datagram; the new length
    // ends one byte into it.
    memory_screen s(16, 16, 24);
    bytes buffer = {2, 0, 1, 0x01, 0, 50, 60, 70, 2, 0x02, 0, 80, 90, 100};
    // 9 = 2 header bytes + one 6-byte record + 1 stale byte. Were the rest read too, the second
    // record would colour (2, 2).
    draw_datagram(buffer.data(), 9);
    EXPECT_EQ(s.bgr(1, 1), (std::array<uint8_t, 3>{70, 60, 50}));
    EXPECT_EQ(s.bgr(2, 2), (std::array<uint8_t, 3>{0, 0, 0}));
}

TEST(datagram, a_full_type0_datagram_draws_164_pixels_in_order) {
    memory_screen s(200, 2, 32);
    bytes d = {0, 0};
    // 100 records go to row 0 and 64 to row 1, so no position repeats and each record can be
    // checked at the end.
    for (unsigned i = 0; i < 164; ++i) {
        // Every record targets pixel (i % 100, 0 or 1); later ones overwrite earlier ones.
        unsigned x = i % 100, y = i / 100;
        bytes r = {uint8_t(x), 0, uint8_t(y), 0, uint8_t(i), uint8_t(i + 1), uint8_t(i + 2)};
        d.insert(d.end(), r.begin(), r.end());
    }
    ASSERT_EQ(d.size(), 2u + 164 * 7);
    draw_datagram(d.data(), d.size());
    for (unsigned i = 0; i < 164; ++i)
        EXPECT_EQ(s.bgr(i % 100, i / 100),
                  (std::array<uint8_t, 3>{uint8_t(i + 2), uint8_t(i + 1), uint8_t(i)}));
}

// ---- the receive pass, over a real loopback socket ----

class loopback : public loopback_pair {
  protected:
    void send_datagram(const bytes &d) {
        // ASSERT needs a function returning void and leaves only this helper; the calling test
        // goes on after a failure.
        ASSERT_EQ(sendto(client, d.data(), d.size(), 0, bound.where(), bound.length),
                  ssize_t(d.size()));
    }
};

TEST_F(loopback, a_datagram_longer_than_1152_bytes_is_cut_to_its_first_287_type4_records) {
    memory_screen s(400, 1, 32);
    bytes d = {4, 0};
    for (unsigned x = 0; x < 300; ++x) {
        // Bit 8 of x goes into the high nibble of the second byte: x = 287 = 0x11F becomes 0x1F,
        // 0x10.
        bytes r = {uint8_t(x), uint8_t((x >> 8) << 4), 0, 0xFF};
        d.insert(d.end(), r.begin(), r.end());
    }
    // 2 + 300 * 4 = 1202 bytes are sent. Of the 1152 kept, 1150 hold the header and 287 records;
    // the last 2 are a cut record and draw nothing.
    send_datagram(d);
    receive_and_draw(server);
    for (unsigned x = 0; x < 300; ++x) {
        std::array<uint8_t, 3> expected =
            x < 287 ? std::array<uint8_t, 3>{192, 224, 224} : std::array<uint8_t, 3>{0, 0, 0};
        EXPECT_EQ(s.bgr(x, 0), expected) << "x=" << x;
    }
}

TEST_F(loopback, datagrams_are_drawn_one_per_pass_in_arrival_order) {
    memory_screen s(8, 8, 24);
    send_datagram({0, 0, 2, 0, 2, 0, 1, 1, 1});
    send_datagram({9, 0, 2, 0, 2, 0, 5, 5, 5});
    send_datagram({0, 0, 2, 0, 2, 0, 3, 3, 3});
    receive_and_draw(server);
    EXPECT_EQ(s.bgr(2, 2), (std::array<uint8_t, 3>{1, 1, 1}));
    // The type 9 datagram draws nothing but still uses up a pass; were it skipped within one, the
    // pixel would already hold 3 here.
    receive_and_draw(server);
    EXPECT_EQ(s.bgr(2, 2), (std::array<uint8_t, 3>{1, 1, 1}));
    receive_and_draw(server);
    EXPECT_EQ(s.bgr(2, 2), (std::array<uint8_t, 3>{3, 3, 3}));
}

} // namespace
