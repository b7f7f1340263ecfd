#include "dither.h"

#include <algorithm>
#include <array>
#include <vector>

namespace dither {

namespace {

// Distance between levels per channel (red, green, blue); the levels are 0, step, ..., 256 - step.
std::array<int, 3> steps(int type) {
    return type == 4 ? std::array{32, 32, 64} : std::array{64, 64, 64};
}

bool draws_something(int type, uint8_t alpha) {
    return type == 5 ? alpha >= 64 : alpha > 0;
}

// Errors are carried in 256ths of a colour value.
constexpr int unit = 256;

// One row of Floyd-Steinberg: error to the next pixel 7/16, to the three below 3/16, 5/16, 1/16
// (behind, under, ahead). `here` holds the errors carried into this row, `below` gathers those for
// the next; both have a spare slot at each end so that no pixel needs a bounds test.
void diffuse_row(uint8_t *row, unsigned width, int direction, const std::array<int, 3> &step,
                 int type, std::vector<int> &here, std::vector<int> &below) {
    const long first = direction > 0 ? 0 : long(width) - 1;
    for (long i = 0, x = first; i < long(width); ++i, x += direction) {
        uint8_t *p = row + x * 4;
        if (!draws_something(type, p[3])) continue;
        const size_t slot = size_t(x + 1) * 3;
        for (size_t c = 0; c < 3; ++c) {
            const int s = step[c], top = (256 - s) * unit;
            const int wanted = std::clamp(p[c] * unit + here[slot + c], 0, top);
            const int level = std::min((wanted + s * unit / 2) / (s * unit) * s, 256 - s);
            const int error = wanted - level * unit;
            p[c] = uint8_t(level);
            const int ahead = error * 7 / 16, behind = error * 3 / 16, under = error * 5 / 16;
            here[size_t(long(slot) + direction * 3) + c] += ahead;
            below[size_t(long(slot) - direction * 3) + c] += behind;
            below[slot + c] += under;
            below[size_t(long(slot) + direction * 3) + c] += error - ahead - behind - under;
        }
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

} // namespace

void diffuse(rgba_image &image, int type) {
    if (!lossy(type) || image.width == 0) return;
    const auto step = steps(type);
    std::vector<int> here(size_t(image.width + 2) * 3), below(here.size());
    for (unsigned y = 0; y < image.height; ++y) {
        std::fill(below.begin(), below.end(), 0);
        diffuse_row(&image.rgba[size_t(y) * image.width * 4], image.width, y % 2 ? -1 : 1, step,
                    type, here, below);
        here.swap(below);
    }
}

void ordered(rgba_image &image, int type) {
    if (!lossy(type)) return;
    const auto step = steps(type);
    for (unsigned y = 0; y < image.height; ++y) {
        uint8_t *p = &image.rgba[size_t(y) * image.width * 4];
        for (unsigned x = 0; x < image.width; ++x, p += 4) {
            if (!draws_something(type, p[3])) continue;
            // Level floor(v / s + t) with threshold t = (b + 1/2) / 64: rounds up with a
            // probability of the colour's remainder over the step, so the block mean stays true.
            const int b2 = 2 * bayer[y % 8][x % 8] + 1;
            for (size_t c = 0; c < 3; ++c) {
                const int s = step[c];
                const int level = (128 * p[c] + b2 * s) / (128 * s) * s;
                p[c] = uint8_t(std::min(level, 256 - s));
            }
        }
    }
}

} // namespace dither
