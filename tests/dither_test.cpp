#include "dither.h"

#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace {

using dither_function = void (*)(rgba_image &, int);

rgba_image gradient(uint8_t alpha) {
    const unsigned w = 256, h = 64;
    rgba_image image{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            uint8_t *p = &image.rgba[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x), p[1] = uint8_t(255 - x), p[2] = uint8_t((x + y) / 2 + 60),
            p[3] = alpha;
        }
    return image;
}

// What the server shows of each channel, from the record layouts: 3-3-2 keeps the top 3, 3 and
// 2 bits, 2-2-2-2 the top 2 of each.
std::array<int, 3> kept_bits(int type) {
    return type == 4 ? std::array{3, 3, 2} : std::array{2, 2, 2};
}

struct method_row {
    const char *name;
    dither_function dither;
    int type;
    uint8_t alpha;
};

void PrintTo(const method_row &row, std::ostream *os) {
    *os << row.name;
}

const method_row method_rows[] = {
    {"diffuse_type4", dither::diffuse, 4, 255},
    {"diffuse_type5_alpha128", dither::diffuse, 5, 128},
    {"ordered_type4", dither::ordered, 4, 255},
    {"ordered_type5_alpha128", dither::ordered, 5, 128},
};

class dithered_gradient : public testing::TestWithParam<method_row> {};

// Per 8x8 block and channel: truncation to the kept bits misses the block's mean by some amount;
// the dither must come within a third of it of the nearest mean the type can show (values above
// the brightest level can only be shown as that level). Where truncation misses by only a few
// values, a third is less than the 64 pixels of a block can resolve with levels a step apart;
// there the dither may miss by a sixteenth of a step (four pixels one level off).
double allowed(double truncation_error, int step) {
    return std::max(truncation_error / 3, step / 16.0);
}

TEST_P(dithered_gradient, keeps_the_mean_of_every_8x8_block_within_a_third_of_truncation) {
    const method_row &row = GetParam();
    const rgba_image original = gradient(row.alpha);
    rgba_image out = original;
    row.dither(out, row.type);
    const auto bits = kept_bits(row.type);
    size_t blocks = 0, strictly = 0;
    for (unsigned by = 0; by < out.height; by += 8)
        for (unsigned bx = 0; bx < out.width; bx += 8)
            for (size_t c = 0; c < 3; ++c) {
                const int mask = 0xFF & ~(0xFF >> bits[c]), top = mask, step = 256 >> bits[c];
                double wanted = 0, reachable = 0, truncated = 0, got = 0;
                for (unsigned y = by; y < by + 8; ++y)
                    for (unsigned x = bx; x < bx + 8; ++x) {
                        const size_t i = (size_t(y) * out.width + x) * 4;
                        const int v = original.rgba[i + c];
                        wanted += v, reachable += std::min(v, top), truncated += v & mask;
                        got += out.rgba[i + c];
                        ASSERT_EQ(out.rgba[i + c] & ~mask, 0)
                            << "not a level of the type at " << x << "," << y << " channel " << c;
                        ASSERT_EQ(out.rgba[i + 3], row.alpha)
                            << "alpha changed at " << x << "," << y;
                    }
                const double truncation_error = std::abs(truncated - wanted) / 64;
                const double dither_error = std::abs(got - reachable) / 64;
                EXPECT_LE(dither_error, allowed(truncation_error, step))
                    << "block at " << bx << "," << by << " channel " << c << ": mean " << got / 64
                    << " for " << reachable / 64 << ", truncation " << truncated / 64;
                ++blocks;
                strictly += dither_error <= truncation_error / 3;
            }
    EXPECT_EQ(blocks, 32u * 8 * 3);
    EXPECT_GE(strictly, blocks * 9 / 10) << "blocks within a third of truncation";
}

INSTANTIATE_TEST_SUITE_P(rows, dithered_gradient, testing::ValuesIn(method_rows),
                         [](const auto &info) { return std::string(info.param.name); });

class exact_picture : public testing::TestWithParam<method_row> {};

// Random colours drawn from the type's own levels, so nothing has to change.
TEST_P(exact_picture, is_unchanged) {
    const method_row &row = GetParam();
    const auto bits = kept_bits(row.type);
    rgba_image image{97, 31, std::vector<uint8_t>(97 * 31 * 4)};
    std::mt19937 random(11);
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        for (size_t c = 0; c < 3; ++c)
            image.rgba[i + c] = uint8_t((random() % (1u << bits[c])) << (8 - bits[c]));
        image.rgba[i + 3] = row.type == 4 ? 255 : uint8_t(64 * (1 + random() % 3));
    }
    rgba_image out = image;
    row.dither(out, row.type);
    EXPECT_EQ(out.rgba, image.rgba);
}

INSTANTIATE_TEST_SUITE_P(rows, exact_picture, testing::ValuesIn(method_rows),
                         [](const auto &info) { return std::string(info.param.name); });

rgba_image noise(unsigned seed) {
    rgba_image image{61, 29, std::vector<uint8_t>(61 * 29 * 4)};
    std::mt19937 random(seed);
    for (uint8_t &b : image.rgba)
        b = uint8_t(random());
    return image;
}

TEST(dither, exact_types_leave_the_picture_as_it_is) {
    const rgba_image image = noise(3);
    for (int type : {-1, 0, 1, 2, 3}) {
        for (dither_function f : {dither::diffuse, dither::ordered}) {
            rgba_image out = image;
            f(out, type);
            EXPECT_EQ(out.rgba, image.rgba) << "type " << type;
        }
    }
}

TEST(dither, pixels_that_draw_nothing_are_left_as_they_are) {
    for (int type : {4, 5})
        for (dither_function f : {dither::diffuse, dither::ordered}) {
            rgba_image image = noise(5), out = image;
            f(out, type);
            for (size_t i = 0; i < image.rgba.size(); i += 4) {
                const uint8_t alpha = image.rgba[i + 3];
                if (alpha > 0 && (type == 4 || alpha >= 64)) continue;
                for (size_t c = 0; c < 4; ++c)
                    ASSERT_EQ(out.rgba[i + c], image.rgba[i + c])
                        << "type " << type << " pixel " << i / 4 << " alpha " << int(alpha);
            }
        }
}

// A frame that differs from the one before only inside a box: ordered dither changes nothing
// outside it, so the delta after dithering holds only the box.
TEST(dither, ordered_results_outside_a_changed_area_stay_the_same) {
    rgba_image before = gradient(255), after = before;
    for (unsigned y = 20; y < 30; ++y)
        for (unsigned x = 100; x < 140; ++x)
            after.rgba[(size_t(y) * after.width + x) * 4] ^= 0x55;
    dither::ordered(before, 4);
    dither::ordered(after, 4);
    for (unsigned y = 0; y < before.height; ++y)
        for (unsigned x = 0; x < before.width; ++x) {
            if (y >= 20 && y < 30 && x >= 100 && x < 140) continue;
            const size_t i = (size_t(y) * before.width + x) * 4;
            ASSERT_TRUE(std::equal(&before.rgba[i], &before.rgba[i + 4], &after.rgba[i]))
                << "changed at " << x << "," << y;
        }
}

} // namespace
