// Where still pictures come from: decoded image files, solid fills and a test card, as RGBA.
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

// An image file's frames: one for most, each frame of an animated GIF composed as its disposal
// says (by stb_image), with its stored delay. Pixels of alpha 0 are transparent.
struct animation {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgba;  // the frames back to back, width * height * 4 bytes each
    std::vector<int> delays_ms; // one per frame, as stored (0 for images that are not GIFs)
    size_t frames() const { return delays_ms.size(); }
    rgba_image frame(size_t i) const;
};

// Reads an image as load_image does, every frame of it.
result<animation> load_animation(const std::string &path);

// Reads PNG, JPEG, PPM/PGM, BMP, GIF, TGA and the other formats of stb_image; "-" is standard
// input.
result<rgba_image> load_image(const std::string &path);

rgba_image solid_image(unsigned width, unsigned height, uint8_t red, uint8_t green, uint8_t blue,
                       uint8_t alpha);

// Eight vertical bars over the top three quarters (white, yellow, cyan, green, magenta, red,
// blue, black; bar i spans x from i * width / 8), and a grey ramp below them whose value at
// column x is x * 255 / (width - 1).
rgba_image test_card(unsigned width, unsigned height);
