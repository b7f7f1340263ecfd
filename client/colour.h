// Colour as viewers show it: pictures tagged with an ICC profile or PNG gAMA/cHRM converted to
// sRGB; untagged pictures are sRGB already.
#pragma once

#include "error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct colour_info {
    std::vector<uint8_t> icc;
    double gamma = 0;                          // 0: none
    std::optional<std::array<double, 8>> chrm; // white x,y, red x,y, green x,y, blue x,y
};

// Converts the RGBA pixels in place from the colours `info` describes to sRGB; alpha untouched.
outcome to_srgb(const colour_info &info, uint8_t *rgba, unsigned width, unsigned height,
                size_t stride);
