#include "dither.h"

#include <algorithm>
#include <array>
#include <vector>

namespace dither {

namespace {

// Distance between levels per channel (red, green, blue) as a power of two; the levels are 0,
// step, ..., 256 - step.
template <int type> constexpr std::array<int, 3> step_bits = {5, 5, 6};
template <> constexpr std::array<int, 3> step_bits<5> = {6, 6, 6};

template <int type> bool draws_something(uint8_t alpha) {
    return type == 5 ? alpha >= 64 : alpha > 0;
}

// Errors are carried in 256ths of a colour value.
constexpr int unit_bits = 8;

// One row of Floyd-Steinberg: error to the next pixel 7/16, to the three below 3/16, 5/16, 1/16
// (behind, under, ahead). `here` holds the errors carried into this row from the one above,
// `below` gathers those for the next; both have a spare slot at each end so that no pixel needs
// a bounds test. The error for the next pixel in the row stays in `carry`.
template <int type>
void diffuse_row(uint8_t *row, unsigned width, int direction, const std::vector<int> &here,
                 std::vector<int> &below) {
    const long first = direction > 0 ? 0 : long(width) - 1;
    const long next = direction * 3;
    std::array<int, 3> carry{};
    for (long i = 0, x = first; i < long(width); ++i, x += direction) {
        uint8_t *p = row + x * 4;
        if (!draws_something<type>(p[3])) {
            carry = {};
            continue;
        }
        const int *from_above = &here[size_t(x + 1) * 3];
        int *gathered = &below[size_t(x + 1) * 3];
        const std::array<int, 3> colour = {p[0], p[1], p[2]};
        std::array<uint8_t, 3> out;
        for (size_t c = 0; c < 3; ++c) {
            const int bits = step_bits<type>[c], top = 256 - (1 << bits);
            const int wanted = std::clamp((colour[c] << unit_bits) + from_above[c] + carry[c], 0,
                                          top << unit_bits);
            const int half = 1 << (bits + unit_bits - 1);
            const int level = std::min(((wanted + half) >> (bits + unit_bits)) << bits, top);
            const int error = wanted - (level << unit_bits);
            out[c] = uint8_t(level);
            const int ahead = (error * 7) >> 4, behind = (error * 3) >> 4, under = (error * 5) >> 4;
            carry[c] = ahead;
            gathered[-next + long(c)] += behind;
            gathered[c] += under;
            gathered[next + long(c)] += error - ahead - behind - under;
        }
        p[0] = out[0], p[1] = out[1], p[2] = out[2];
    }
}

template <int type> void diffuse_image(rgba_image &image) {
    std::vector<int> here(size_t(image.width + 2) * 3), below(here.size());
    for (unsigned y = 0; y < image.height; ++y) {
        std::fill(below.begin(), below.end(), 0);
        diffuse_row<type>(&image.rgba[size_t(y) * image.width * 4], image.width, y % 2 ? -1 : 1,
                          here, below);
        here.swap(below);
    }
}

// The 8x8 Bayer matrix: thresholds 0 to 63, each once in every aligned 8x8 block.
constexpr std::array<std::array<uint8_t, 8>, 8> bayer = {{{0, 32, 8, 40, 2, 34, 10, 42},
                                                          {48, 16, 56, 24, 50, 18, 58, 26},
                                                          {12, 44, 4, 36, 14, 46, 6, 38},
                                                          {60, 28, 52, 20, 62, 30, 54, 22},
                                                          {3, 35, 11, 43, 1, 33, 9, 41},
                                                          {51, 19, 59, 27, 49, 17, 57, 25},
                                                          {15, 47, 7, 39, 13, 45, 5, 37},
                                                          {63, 31, 55, 23, 61, 29, 53, 21}}};

// For a step of 2^bits, the level of each colour under each threshold b: floor(v / s + t) times s
// with t = (b + 1/2) / 64, which rounds up with a probability of the colour's remainder over the
// step, so that the mean over the matrix stays true; never above the top level.
template <int bits>
constexpr auto ordered_levels = [] {
    std::array<std::array<uint8_t, 256>, 64> table{};
    const int s = 1 << bits;
    for (int b = 0; b < 64; ++b)
        for (int v = 0; v < 256; ++v)
            table[size_t(b)][size_t(v)] =
                uint8_t(std::min((128 * v + (2 * b + 1) * s) / (128 * s) * s, 256 - s));
    return table;
}();

template <int type, unsigned channels>
void ordered_pixels(uint8_t *pixels, unsigned width, unsigned height) {
    const auto &red = ordered_levels<step_bits<type>[0]>;
    const auto &blue = ordered_levels<step_bits<type>[2]>;
    for (unsigned y = 0; y < height; ++y) {
        uint8_t *p = pixels + size_t(y) * width * channels;
        for (unsigned x = 0; x < width; ++x, p += channels) {
            if (channels == 4 && !draws_something<type>(p[3])) continue;
            const size_t b = bayer[y % 8][x % 8];
            p[0] = red[b][p[0]], p[1] = red[b][p[1]], p[2] = blue[b][p[2]];
        }
    }
}

} // namespace

void diffuse(rgba_image &image, int type) {
    if (type == 4) diffuse_image<4>(image);
    if (type == 5) diffuse_image<5>(image);
}

void ordered(uint8_t *pixels, unsigned width, unsigned height, unsigned channels, int type) {
    if (type == 4 && channels == 3) ordered_pixels<4, 3>(pixels, width, height);
    if (type == 4 && channels == 4) ordered_pixels<4, 4>(pixels, width, height);
    if (type == 5 && channels == 3) ordered_pixels<5, 3>(pixels, width, height);
    if (type == 5 && channels == 4) ordered_pixels<5, 4>(pixels, width, height);
}

void ordered(rgba_image &image, int type) {
    ordered(image.rgba.data(), image.width, image.height, 4, type);
}

} // namespace dither
