/*
 * Builds RGBA pictures in memory, row by row from the top; the test card starts as an opaque black
 * fill and then overwrites only the colour bytes.
 */
#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

rgba_image solid_image(unsigned width, unsigned height, uint8_t red, uint8_t green, uint8_t blue,
                       uint8_t alpha) {
    rgba_image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        image.rgba[i] = red, image.rgba[i + 1] = green;
        image.rgba[i + 2] = blue, image.rgba[i + 3] = alpha;
    }
    return image;
}

rgba_image test_card(unsigned width, unsigned height) {
    static constexpr uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255},
                                           {0, 255, 0},     {255, 0, 255}, {255, 0, 0},
                                           {0, 0, 255},     {0, 0, 0}};
    rgba_image image = solid_image(width, height, 0, 0, 0, 255);
    // Rounds down: a height of 5 gives 3 rows of bars and 2 of ramp, a height of 1 only ramp.
    const unsigned bars_end = height * 3 / 4;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            uint8_t *p = &image.rgba[(size_t(y) * width + x) * 4];
            if (y < bars_end) {
                // At width 10, columns 0 and 1 fall in bar 0 and column 2 in bar 1 (16 / 10); x <
                // width keeps the index below 8.
                const uint8_t *bar = bars[size_t(x) * 8 / width];
                p[0] = bar[0], p[1] = bar[1], p[2] = bar[2];
            } else {
                uint8_t grey = width > 1 ? uint8_t(x * 255u / (width - 1)) : 255;
                p[0] = p[1] = p[2] = grey;
            }
        }
    }
    return image;
}
