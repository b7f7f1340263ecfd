/*
 * Checks picture scaling in three stages: the size a picture gets inside a box, the pixels the
 * scaler produces, and the plan that splits large pictures into tiles. The pixel tests mostly go
 * through scaled(), which passes the result of fitted_size() on to scale_image(), and they allow
 * one level of rounding where values are computed. Expected colours are averages of linear light,
 * not of stored sRGB values. The tile plans are checked as geometry and cost alone, without
 * allocating pixels, so they can use sizes up to 65535 x 65535; one last test then scales a real
 * picture in tiles.
 */
#include "fit.h"

#include "colour_maths.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace {

// ---- sizes ----

struct size_row {
    const char *name;
    unsigned width, height;
    // box is the space available and expected the size inside it, which touches the box on at
    // least one side.
    picture_size box, expected;
};

void PrintTo(const size_row &row, std::ostream *os) {
    *os << row.name;
}

// Expected sizes worked out by hand: the scale is the smaller of box / side for the two sides.
const size_row size_rows[] = {
    {"down_photo_into_720p", 4000, 3000, {1280, 720}, {960, 720}},
    {"down_photo_into_square", 4000, 3000, {1000, 1000}, {1000, 750}},
    {"down_4k_into_720p", 3840, 2160, {1280, 720}, {1280, 720}},
    {"up_qvga_into_720p", 320, 240, {1280, 720}, {960, 720}},
    {"up_strip_into_square", 100, 10, {1000, 1000}, {1000, 100}},
    {"tall_into_wide_box", 1080, 1920, {1280, 720}, {405, 720}},
    {"wide_into_wide_box", 3840, 1000, {1280, 720}, {1280, 333}},
    {"exactly_the_box", 1280, 720, {1280, 720}, {1280, 720}},
    {"width_exact_height_smaller", 1280, 500, {1280, 720}, {1280, 500}},
    {"same_aspect_up", 16, 9, {1280, 720}, {1280, 720}},
    {"rounds_a_half_up", 4, 3, {10, 10}, {10, 8}},
    {"rounds_a_third_down", 3, 1, {10, 10}, {10, 3}},
    {"rounds_two_thirds_up", 3, 2, {10, 10}, {10, 7}},
    {"tall_rounds_up", 2, 3, {10, 10}, {7, 10}},
    {"never_below_one_pixel", 10000, 1, {100, 100}, {100, 1}},
    {"one_pixel_to_the_largest_box", 1, 1, {65535, 65535}, {65535, 65535}},
    {"largest_picture_to_one_pixel", 65535, 65535, {1, 1}, {1, 1}},
};

class fitted_sizes : public testing::TestWithParam<size_row> {};

TEST_P(fitted_sizes, keep_the_aspect_and_meet_the_box) {
    const size_row &row = GetParam();
    // For 4000 x 3000 in 1280 x 720 the ratios are 0.32 and 0.24; the smaller one gives 960 x 720.
    // For 10000 x 1 in 100 x 100 the height would be 0.01 and is raised to 1.
    picture_size got = fitted_size(row.width, row.height, row.box);
    EXPECT_EQ(got.width, row.expected.width);
    EXPECT_EQ(got.height, row.expected.height);
}

// GoogleTest appends the row's name to the test name, so names must be unique within a table and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(rows, fitted_sizes, testing::ValuesIn(size_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- pixels ----

rgba_image flat(unsigned width, unsigned height, std::array<uint8_t, 4> colour) {
    // The cast comes first so that the product is computed in size_t and not in unsigned, where a
    // large picture could wrap.
    rgba_image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    // Rows have no padding, so i % 4 is the channel throughout the buffer.
    for (size_t i = 0; i < image.rgba.size(); ++i)
        image.rgba[i] = colour[i % 4];
    return image;
}

// Scales to the fitted size of box. An ASSERT can't be used in a function that returns a value, so
// a failure is recorded with EXPECT and an empty image returned; callers check the output size
// before they rely on it.
rgba_image scaled(const rgba_image &image, picture_size box) {
    auto out = scale_image(image, fitted_size(image.width, image.height, box));
    EXPECT_TRUE(out.has_value());
    return out ? *out : rgba_image{};
}

struct flat_row {
    const char *name;
    unsigned width, height;
    picture_size box;
    std::array<uint8_t, 4> colour;
};

void PrintTo(const flat_row &row, std::ostream *os) {
    *os << row.name;
}

// The whole ratios and the fractional ones place the filter differently: 96 x 60 becomes 32 x 20,
// while 97 x 61 becomes 41 x 26. The translucent rows also show whether colour survives being
// weighted by alpha.
const flat_row flat_rows[] = {
    {"down_by_three", 96, 60, {32, 32}, {200, 60, 10, 255}},
    {"down_by_a_fraction", 97, 61, {41, 41}, {3, 250, 128, 255}},
    {"up_by_three", 32, 20, {96, 96}, {200, 60, 10, 255}},
    {"up_by_a_fraction", 31, 19, {77, 77}, {128, 128, 255, 255}},
    {"translucent_down", 90, 45, {40, 40}, {17, 180, 99, 128}},
    {"translucent_up", 9, 5, {40, 40}, {17, 180, 99, 128}},
};

class flat_colour : public testing::TestWithParam<flat_row> {};

// At the borders a resampling filter reaches past the picture; if its weights there did not add up
// to one, a flat colour would come out darker or brighter along the edge.
TEST_P(flat_colour, stays_within_one_at_every_pixel_including_the_edges) {
    const flat_row &row = GetParam();
    rgba_image out = scaled(flat(row.width, row.height, row.colour), row.box);
    // The failure text below divides by the width, so an empty image has to stop the test here.
    ASSERT_GT(out.width, 0u);
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < out.rgba.size(); ++i)
        if (std::abs(int(out.rgba[i]) - int(row.colour[i % 4])) > 1 && wrong++ == 0) first = i;
    // first is a byte index: at width 32, byte 1290 is pixel 322, so column 2, row 10, channel 2.
    EXPECT_EQ(wrong, 0u) << "first at pixel " << first / 4 % out.width << ","
                         << first / 4 / out.width << " channel " << first % 4 << ": "
                         << int(out.rgba[first]) << " for " << int(row.colour[first % 4]);
}

INSTANTIATE_TEST_SUITE_P(rows, flat_colour, testing::ValuesIn(flat_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// Half black and half white in linear light is 0.5, which sRGB encodes as
// 1.055 * 0.5^(1/2.4) - 0.055 of 255; a filter on the stored values would give 128 instead.
TEST(scaling, a_one_pixel_checkerboard_at_half_size_is_an_even_grey_of_half_the_light) {
    // Both sides are even, so the half-size picture is exactly 32 x 24 and each output pixel
    // covers two black and two white inputs.
    const unsigned w = 64, h = 48;
    rgba_image board = flat(w, h, {0, 0, 0, 255});
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            if ((x + y) % 2)
                for (size_t c = 0; c < 3; ++c)
                    board.rgba[(size_t(y) * w + x) * 4 + c] = 255;
    // This comes to 188, far enough from 128 that the tolerance of 1 can't hide averaging of
    // stored values.
    const int grey = int(std::lround((1.055 * std::pow(0.5, 1 / 2.4) - 0.055) * 255));
    rgba_image out = scaled(board, {w / 2, h / 2});
    ASSERT_EQ(out.width, w / 2);
    ASSERT_EQ(out.height, h / 2);
    for (unsigned y = 0; y < out.height; ++y)
        for (unsigned x = 0; x < out.width; ++x) {
            const uint8_t *p = &out.rgba[(size_t(y) * out.width + x) * 4];
            for (size_t c = 0; c < 3; ++c)
                ASSERT_NEAR(p[c], grey, 1) << "at " << x << "," << y << " channel " << c;
            ASSERT_EQ(p[3], 255) << "at " << x << "," << y;
        }
}

struct edge_row {
    const char *name;
    picture_size box;
};

void PrintTo(const edge_row &row, std::ostream *os) {
    *os << row.name;
}

class alpha_edge : public testing::TestWithParam<edge_row> {};

// An opaque yellow disc on fully transparent black: every pixel that draws anything keeps the
// disc's colour; scaling by the stored values would darken the rim towards the black.
TEST_P(alpha_edge, against_transparency_does_not_darken) {
    const unsigned w = 90, h = 60;
    const std::array<uint8_t, 4> yellow = {250, 200, 40, 255};
    rgba_image disc = flat(w, h, {0, 0, 0, 0});
    // The disc reaches from row 6 to row 54, so transparent pixels surround it on all sides.
    // Subtracting 45.0 and 30.0 makes the arithmetic double; in unsigned, pixels left of or above
    // the centre would wrap.
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            if ((x - 45.0) * (x - 45.0) + (y - 30.0) * (y - 30.0) < 25.0 * 25.0)
                std::copy(yellow.begin(), yellow.end(), &disc.rgba[(size_t(y) * w + x) * 4]);
    rgba_image out = scaled(disc, GetParam().box);
    ASSERT_GT(out.width, 0u);
    size_t rim = 0;
    for (unsigned y = 0; y < out.height; ++y)
        for (unsigned x = 0; x < out.width; ++x) {
            const uint8_t *p = &out.rgba[(size_t(y) * out.width + x) * 4];
            // A pixel with alpha 0 shows no colour, so its stored channels are free to be
            // anything.
            if (p[3] == 0) continue;
            rim += p[3] < 255;
            for (size_t c = 0; c < 3; ++c)
                ASSERT_NEAR(p[c], yellow[c], 1)
                    << "at " << x << "," << y << " channel " << c << ", alpha " << int(p[3]);
        }
    // Without partly transparent pixels the loop would have compared only the disc's inside and
    // proved nothing about its edge.
    EXPECT_GT(rim, 0u) << "the rim should be translucent";
}

INSTANTIATE_TEST_SUITE_P(rows, alpha_edge,
                         testing::Values(edge_row{"down", {31, 31}}, edge_row{"up", {250, 250}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(scaling, a_picture_of_the_fitted_size_comes_back_unchanged) {
    rgba_image noise{33, 17, std::vector<uint8_t>(33 * 17 * 4)};
    std::mt19937 random(7);
    for (uint8_t &b : noise.rgba)
        b = uint8_t(random());
    // The target equals the source size, and the noise includes random alpha. The comparison is
    // exact, so even a round trip through linear light or alpha weighting that changed one byte
    // would fail.
    auto out = scale_image(noise, {33, 17});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->rgba, noise.rgba);
}

// ---- cost: large pictures in tiles ----

struct tiles_row {
    const char *name;
    picture_size from, to;
};

void PrintTo(const tiles_row &row, std::ostream *os) {
    *os << row.name;
}

// Several rows sit at or just under 33554432 pixels: as one row, as one column, as 8192 x 4096 and
// as 5792 x 5792. The long thin ones are where set-up cost grows fastest if a side isn't split.
const tiles_row tiles_rows[] = {
    {"widest_row_ffmpeg_decodes", {2000000, 1}, {65535, 1}},
    {"row_of_the_largest_area", {33554432, 1}, {65535, 1}},
    {"column_of_the_largest_area", {1, 33554432}, {1, 65535}},
    {"large_photo_halved", {8192, 4096}, {4096, 2048}},
    {"square_shrunk_a_little", {5792, 5792}, {5000, 5000}},
    {"small_photo", {4000, 3000}, {1920, 1440}},
    {"grows", {4096, 4096}, {65535, 65535}},
};

class fit_tiling : public testing::TestWithParam<tiles_row> {};

// The resampler's set-up along a side that shrinks costs input times output pixels of that
// side; along a side that grows, nothing beyond its output.
uint64_t setup_cost(const fit_tile &t, const tiles_row &row) {
    // The parameters are 64-bit because 33554432 * 65535 is about 2.2e12, far beyond 32 bits.
    auto side = [](uint64_t in, uint64_t out, bool shrinks) { return shrinks ? in * out : 0; };
    // A side of unchanged length counts as shrinking, so it is charged in full.
    return side(t.in_width, t.out_width, row.to.width <= row.from.width) +
           side(t.in_height, t.out_height, row.to.height <= row.from.height);
}

// Whether input pixels [in_first, + in_count) hold every input pixel that output pixels
// [out_first, + out_count) span, and one beyond on each side.
bool spans(unsigned out_first, unsigned out_count, unsigned in_first, unsigned in_count,
           unsigned from, unsigned to) {
    // Input pixels per output pixel. From 24000 to 8000 this is 3, so outputs 256 to 511 need
    // inputs from 767 up to, but not including, 1537, the extra pixel on each side included. At
    // the picture's borders the range is clamped, as nothing lies beyond.
    const double per = double(from) / to;
    const double low = std::max(0.0, std::floor(out_first * per) - 1);
    const double high = std::min(double(from), std::ceil((out_first + out_count) * per) + 1);
    return in_first <= low && in_first + in_count >= high;
}

TEST_P(fit_tiling, covers_every_output_pixel_once_at_a_cost_linear_in_the_pixels) {
    const tiles_row &row = GetParam();
    const std::vector<fit_tile> tiles = fit_tiles(row.from, row.to);
    const double in_pixels = double(row.from.width) * row.from.height;
    const double out_pixels = double(row.to.width) * row.to.height;
    // Doubles hold whole numbers exactly up to 2^53, far above the 4.3e9 output pixels of the
    // largest row, so the equality test on covered further down is exact.
    double covered = 0, setup = 0, read = 0;
    for (size_t i = 0; i < tiles.size(); ++i) {
        const fit_tile &t = tiles[i];
        // The bounds are asserted before anything is summed: a tile hanging over the border could
        // otherwise make up for an area left out elsewhere.
        ASSERT_LE(t.out_x + t.out_width, row.to.width);
        ASSERT_LE(t.out_y + t.out_height, row.to.height);
        ASSERT_LE(t.in_x + t.in_width, row.from.width);
        ASSERT_LE(t.in_y + t.in_height, row.from.height);
        EXPECT_TRUE(spans(t.out_x, t.out_width, t.in_x, t.in_width, row.from.width, row.to.width))
            << "columns of the tile at " << t.out_x << "," << t.out_y;
        EXPECT_TRUE(
            spans(t.out_y, t.out_height, t.in_y, t.in_height, row.from.height, row.to.height))
            << "rows of the tile at " << t.out_x << "," << t.out_y;
        // Tiles follow each other left to right, row of tiles by row of tiles, so that covering
        // the area once is covering every pixel once.
        if (i > 0) {
            const fit_tile &a = tiles[i - 1];
            // A tile either continues the row of its predecessor or starts a new row at the left
            // edge, directly below it.
            EXPECT_TRUE((t.out_y == a.out_y && t.out_x == a.out_x + a.out_width) ||
                        (t.out_x == 0 && t.out_y == a.out_y + a.out_height))
                << "tile " << i << " does not follow tile " << i - 1;
        }
        covered += double(t.out_width) * t.out_height;
        setup += double(setup_cost(t, row));
        read += double(t.in_width) * t.in_height;
    }
    EXPECT_EQ(covered, out_pixels);
    const double bound = in_pixels + out_pixels;
    // The bound grows with the pixel count, plus a fixed 2^26 for small pictures. For 2000000 x 1
    // to 65535 x 1 it is about 2.2e9, whereas a single tile would cost 1.3e11, some 60 times more.
    EXPECT_LE(setup, 1024 * bound + double(1 << 26))
        << "set-up of " << setup << " for " << in_pixels << " in and " << out_pixels << " out";
    // Neighbouring tiles read the inputs at their seam twice, and this limits how much such
    // overlap may add up to.
    EXPECT_LE(read, 4 * bound) << "input read " << read / in_pixels << " times over";
}

INSTANTIATE_TEST_SUITE_P(rows, fit_tiling, testing::ValuesIn(tiles_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// Random pixels shrunk by exactly 3 on each side, in tiles both ways: every output pixel is the
// mean of its 3 x 3 inputs in linear light, at the seams between tiles too.
TEST(scaling, a_picture_made_in_tiles_is_the_linear_mean_of_its_inputs_at_every_pixel) {
    const picture_size from{24000, 1200}, to{8000, 400};
    // 8000 / 256 is 31, the most tiles at least 256 wide that fit side by side, so a higher count
    // of such tiles means more than one row of them.
    ASSERT_GT(fit_tiles(from, to).size(), to.width / 256) << "expected tiles both ways";
    std::vector<uint8_t> in(size_t(from.width) * from.height * 3);
    std::mt19937 random(21);
    for (uint8_t &v : in)
        v = uint8_t(random());
    std::vector<uint8_t> out(size_t(to.width) * to.height * 3);
    // The 3 is the number of channels: these pixels have no alpha, so no alpha weighting enters
    // the expected mean.
    ASSERT_TRUE(scale_pixels(in.data(), from, 3, out.data(), to));
    // The loops below look up 86.4 million input values; the table replaces a pow() for each of
    // them with 256 in total.
    std::array<double, 256> linear{};
    for (int v = 0; v < 256; ++v)
        linear[size_t(v)] = colour_maths::srgb_to_linear(v / 255.0);
    size_t wrong = 0;
    std::string first;
    for (unsigned y = 0; y < to.height; ++y)
        for (unsigned x = 0; x < to.width; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                double sum = 0;
                // Output pixel 10,2 takes input columns 30 to 32 and rows 6 to 8. The ratio is
                // exactly 3, so these blocks never share an input.
                for (unsigned dy = 0; dy < 3; ++dy)
                    for (unsigned dx = 0; dx < 3; ++dx)
                        sum += linear[in[(size_t(3 * y + dy) * from.width + 3 * x + dx) * 3 + c]];
                const long expected = std::lround(colour_maths::linear_to_srgb(sum / 9) * 255);
                const int got = out[(size_t(y) * to.width + x) * 3 + c];
                // With 9.6 million channels to compare, mismatches are counted and only the first
                // is described, instead of reporting each one.
                if (std::abs(got - expected) > 1 && wrong++ == 0)
                    first = std::to_string(x) + "," + std::to_string(y) + " channel " +
                            std::to_string(c) + ": " + std::to_string(got) + " for " +
                            std::to_string(expected);
            }
    EXPECT_EQ(wrong, 0u) << "first at " << first;
}

} // namespace
