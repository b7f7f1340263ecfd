// Pictures made here: solid fills and a test card, as RGBA (files are decoded by media.*).
#pragma once

#include "error.h"

#include <cstdint>
#include <string>
#include <vector>

struct picture_size {
    unsigned width = 0, height = 0;
    bool operator==(const picture_size &) const = default;
};

struct rgba_image {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgba; // width * height * 4 bytes, rows top to bottom
};

rgba_image solid_image(unsigned width, unsigned height, uint8_t red, uint8_t green, uint8_t blue,
                       uint8_t alpha);

// Eight vertical bars over the top three quarters (white, yellow, cyan, green, magenta, red,
// blue, black; bar i spans x from i * width / 8), and a grey ramp below them whose value at
// column x is x * 255 / (width - 1).
rgba_image test_card(unsigned width, unsigned height);
