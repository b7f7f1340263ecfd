/*
 * Checks which framebuffer layouts screen_mode_supported accepts and which bytes
 * write_pixel_to_screen leaves in memory. The writer takes no screen argument, so each pixel test
 * must construct its memory_screen before drawing, and then examines that screen's bytes. The
 * pixel tests run at 24 and 32 bits per pixel, except the one about the fourth byte, which exists
 * only at 32. In the blend table one channel is held against numbers worked out by hand and the
 * other two against mix() from screen_model.h.
 */
#include "memory_screen.h"
#include "screen_model.h"
#include "screenbuffer.h"

#include <gtest/gtest.h>

// ---- mode check ----

struct mode_row {
    const char *name;
    uint32_t bpp;
    // Each fb_bitfield is offset, length, msb_right, so {16, 8, 0} means 8 bits starting at bit
    // 16.
    fb_bitfield red, green, blue, transp;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing row would be printed as
// raw bytes.
void PrintTo(const mode_row &row, std::ostream *os) {
    *os << row.name;
}

class mode_check : public testing::TestWithParam<mode_row> {};

TEST_P(mode_check, accepts_only_rgb_at_16_8_0_without_transparency) {
    const mode_row &row = GetParam();
    // Zeroed first, so the fields a row does not set are the same for every row.
    fb_var_screeninfo var{};
    var.bits_per_pixel = row.bpp;
    var.red = row.red;
    var.green = row.green;
    var.blue = row.blue;
    var.transp = row.transp;
    EXPECT_EQ(screen_mode_supported(var), row.accepted);
}

// Several rejected rows differ from an accepted one in a single respect, so each pins one
// condition: 16 bits per pixel with the right offsets, green one bit short, or a transparency
// offset of 24 although its length is 0.
INSTANTIATE_TEST_SUITE_P(
    layouts, mode_check,
    testing::Values(
        mode_row{"xrgb32", 32, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {0, 0, 0}, true},
        mode_row{"rgb24", 24, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {0, 0, 0}, true},
        mode_row{"argb32", 32, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {24, 8, 0}, false},
        mode_row{"rgb565", 16, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}, {0, 0, 0}, false},
        mode_row{"bgr32", 32, {0, 8, 0}, {8, 8, 0}, {16, 8, 0}, {0, 0, 0}, false},
        mode_row{"bgr24", 24, {0, 8, 0}, {8, 8, 0}, {16, 8, 0}, {0, 0, 0}, false},
        mode_row{"pseudo8", 8, {0, 8, 0}, {0, 8, 0}, {0, 8, 0}, {0, 0, 0}, false},
        mode_row{"rgb16_at_32", 16, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {0, 0, 0}, false},
        mode_row{"green_7_bits", 32, {16, 8, 0}, {8, 7, 0}, {0, 8, 0}, {0, 0, 0}, false},
        mode_row{
            "transp_length_0_offset_24", 32, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, {24, 0, 0}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- pixel writer, at 24 and 32 bits per pixel ----

class pixel_writer : public testing::TestWithParam<unsigned> {
  protected:
    unsigned bpp() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(depths, pixel_writer, testing::Values(24u, 32u),
                         [](const auto &info) { return std::to_string(info.param) + "bpp"; });

// The neighbours on both sides are checked because a store one byte too wide at 24 bits per pixel
// would spoil the blue of the pixel to the right.
TEST_P(pixel_writer, opaque_stores_blue_green_red_whatever_was_there) {
    memory_screen s(4, 3, bpp());
    s.fill(0x77);
    write_pixel_to_screen(1, 2, 0x11, 0x22, 0x33, 255);
    EXPECT_EQ(s.bgr(1, 2), (std::array<uint8_t, 3>{0x33, 0x22, 0x11}));
    EXPECT_EQ(s.bgr(0, 2), (std::array<uint8_t, 3>{0x77, 0x77, 0x77}));
    EXPECT_EQ(s.bgr(2, 2), (std::array<uint8_t, 3>{0x77, 0x77, 0x77}));
    EXPECT_TRUE(s.guards_intact());
}

TEST_P(pixel_writer, clips_at_the_visible_edge) {
    memory_screen s(5, 4, bpp(), 0, 0);
    // The whole memory is compared, not single pixels: an unclipped x of 5 could land in padding
    // or at the start of the next line, still inside the mapping.
    std::vector<uint8_t> before(s.memory().begin(), s.memory().end());
    const uint16_t outside[][2] = {{5, 0},      {0, 4},      {5, 4},
                                   {0xFFFF, 0}, {0, 0xFFFF}, {0xFFFF, 0xFFFF}};
    for (auto &xy : outside)
        write_pixel_to_screen(xy[0], xy[1], 255, 255, 255, 255);
    EXPECT_EQ(std::vector<uint8_t>(s.memory().begin(), s.memory().end()), before);

    // The last visible pixel must still be drawn, which catches a limit that is one too tight.
    write_pixel_to_screen(4, 3, 1, 2, 3, 255);
    EXPECT_EQ(s.bgr(4, 3), (std::array<uint8_t, 3>{3, 2, 1}));
    EXPECT_TRUE(s.guards_intact());
}

struct blend_row {
    uint8_t old_value, new_value, alpha, expected;
};

void PrintTo(const blend_row &r, std::ostream *os) {
    *os << int(r.new_value) << " over " << int(r.old_value) << " at " << int(r.alpha);
}

class blend : public testing::TestWithParam<std::tuple<unsigned, blend_row>> {};

// Expected values worked out by hand from (old * (256 - a)) >> 8 + (new * a) >> 8.
INSTANTIATE_TEST_SUITE_P(
    rows, blend,
    testing::Combine(testing::Values(24u, 32u),
                     testing::Values(blend_row{255, 255, 128, 254}, blend_row{200, 0, 128, 100},
                                     blend_row{0, 192, 192, 144}, blend_row{255, 0, 192, 63},
                                     blend_row{37, 250, 0, 37}, blend_row{0, 255, 1, 0},
                                     blend_row{0, 255, 254, 253}, blend_row{255, 0, 254, 1},
                                     blend_row{101, 101, 64, 100})),
    [](const auto &info) {
        // Test names may hold only letters, digits and underscores and must be unique, hence the
        // depth at the end.
        const blend_row &r = std::get<1>(info.param);
        unsigned bpp = std::get<0>(info.param);
        return std::to_string(r.new_value) + "_over_" + std::to_string(r.old_value) + "_at_" +
               std::to_string(r.alpha) + "_" + std::to_string(bpp);
    });

TEST_P(blend, each_channel_weighs_alpha_in_256ths) {
    const unsigned bpp = std::get<0>(GetParam());
    const blend_row &row = std::get<1>(GetParam());
    memory_screen s(2, 2, bpp);
    // Each channel gets its own old value, so a mix-up between channels shows.
    s.set_bgr(1, 1, row.old_value, uint8_t(row.old_value / 2), uint8_t(255 - row.old_value));
    // Arguments go red, green, blue, while set_bgr above takes blue first. For the row 200, 0,
    // 128, blue goes from 200 to 0, green from 100 to 0 and red from 55 to 255, giving 100, 50 and
    // 27 + 127 = 154.
    write_pixel_to_screen(1, 1, uint8_t(255 - row.new_value), uint8_t(row.new_value / 2),
                          row.new_value, row.alpha);
    auto channel = [&](unsigned old_v, unsigned new_v) {
        return mix(uint8_t(old_v), uint8_t(new_v), row.alpha);
    };
    EXPECT_EQ(s.bgr(1, 1)[0], row.expected);
    EXPECT_EQ(s.bgr(1, 1)[1], channel(row.old_value / 2, row.new_value / 2));
    EXPECT_EQ(s.bgr(1, 1)[2], channel(255 - row.old_value, 255 - row.new_value));
}

// Each term is rounded down on its own: 255 * 128 >> 8 is 127 for the fading blue and for the
// arriving red.
TEST_P(pixel_writer, red_over_blue_at_half) {
    memory_screen s(1, 1, bpp());
    s.set_bgr(0, 0, 255, 0, 0);
    write_pixel_to_screen(0, 0, 255, 0, 0, 128);
    EXPECT_EQ(s.bgr(0, 0), (std::array<uint8_t, 3>{127, 0, 127}));
}

// Opaque, partial and zero alpha are each tried, since a writer may treat them separately.
TEST(pixel_writer_32, fourth_byte_is_never_touched) {
    memory_screen s(3, 1, 32);
    s.fill(0xC3);
    write_pixel_to_screen(0, 0, 1, 2, 3, 255);
    write_pixel_to_screen(1, 0, 1, 2, 3, 77);
    write_pixel_to_screen(2, 0, 1, 2, 3, 0);
    for (unsigned x = 0; x < 3; ++x)
        EXPECT_EQ(s.at(x, 0)[3], 0xC3) << "x=" << x;
}

TEST_P(pixel_writer, lines_start_line_length_apart_and_padding_stays) {
    const unsigned width = 5, height = 3, line = 5 * (bpp() / 8) + 7;
    memory_screen s(width, height, bpp(), line);
    s.fill(0x5A);
    // Red holds y and green holds x, so a misplaced pixel shows where it was meant to go.
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            write_pixel_to_screen(uint16_t(x), uint16_t(y), uint8_t(y), uint8_t(x), 0xEE, 255);
    const uint8_t *base = s.memory().data();
    const unsigned p = bpp() / 8;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const uint8_t *px = base + y * line + x * p;
            EXPECT_EQ(px[0], 0xEE);
            EXPECT_EQ(px[1], x);
            EXPECT_EQ(px[2], y);
            if (p == 4) {
                EXPECT_EQ(px[3], 0x5A);
            }
        }
        for (unsigned b = width * p; b < line; ++b)
            EXPECT_EQ(base[y * line + b], 0x5A) << "padding byte " << b << " of line " << y;
    }
    EXPECT_TRUE(s.guards_intact());
}

TEST_P(pixel_writer, pixels_past_the_mapping_are_dropped) {
    // Four lines are visible, but the mapping ends inside the last one, 2 bytes into its second
    // pixel: only the first pixel of that line fits whole.
    const unsigned p = bpp() / 8, line = 4 * p;
    // At 24 bits this is 36 + 3 + 2 = 41 bytes: the second pixel of the last line would need bytes
    // 39 to 41, and byte 41 is past the end.
    memory_screen s(4, 4, bpp(), line, size_t(line) * 3 + p + 2);
    for (uint16_t x = 0; x < 4; ++x)
        write_pixel_to_screen(x, 3, 9, 9, 9, 255);
    write_pixel_to_screen(3, 2, 8, 8, 8, 128);
    EXPECT_EQ(s.bgr(0, 3), (std::array<uint8_t, 3>{9, 9, 9}));
    // The two bytes that do fit must stay 0 as well: a pixel is written whole or not at all.
    EXPECT_EQ(s.memory()[3 * line + p], 0);
    EXPECT_EQ(s.memory()[3 * line + p + 1], 0);
    EXPECT_EQ(s.bgr(3, 2), (std::array<uint8_t, 3>{4, 4, 4}));
    EXPECT_TRUE(s.guards_intact());
}

// With 2 bytes mapped, a limit computed as mapping size minus pixel size would wrap to a huge
// value in unsigned arithmetic and let the write through.
TEST_P(pixel_writer, a_mapping_smaller_than_one_pixel_draws_nothing) {
    memory_screen s(2, 2, bpp(), 0, 2);
    write_pixel_to_screen(0, 0, 1, 1, 1, 255);
    write_pixel_to_screen(0, 0, 1, 1, 1, 100);
    EXPECT_EQ(s.memory()[0], 0);
    EXPECT_EQ(s.memory()[1], 0);
    EXPECT_TRUE(s.guards_intact());
}
