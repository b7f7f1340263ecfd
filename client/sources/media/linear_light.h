// Frames between 8-bit sRGB and 16-bit linear light, for scaling video frames as pictures are
// scaled: RGBA rows become planes of linear light (colour premultiplied by alpha where the frame
// has alpha, as the picture resampler weights it), which are scaled plane by plane, and the
// scaled planes become RGBA rows again. The exact sRGB curve both ways.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The linear light of the 8-bit sRGB value `v`, in 16 bits: 65535 * decode(v / 255), rounded.
uint16_t linear_of(uint8_t v);

// The 8-bit sRGB value nearest to the 16-bit linear light `l`: 255 * encode(l / 65535), rounded.
uint8_t srgb_of(uint16_t l);

// Planes of 16-bit samples in the order red, green, blue and alpha, rows `stride` samples apart.
struct light_planes {
    std::array<uint16_t *, 4> plane{};
    std::array<size_t, 4> stride{};
};

// The same planes from row `first` on.
light_planes planes_from(const light_planes &planes, unsigned first);

// `rows` rows of `width` RGBA pixels (rows `stride` bytes apart) into `out`'s planes: red, green
// and blue as linear light. With `alpha`, the colour is premultiplied by alpha and alpha goes to
// the fourth plane (a * 257); without, alpha is not read and the fourth plane is not written.
void to_light(const uint8_t *rgba, size_t stride, unsigned width, unsigned rows, bool alpha,
              const light_planes &out);

// The way back: `rows` rows of `in`'s planes into `width` RGBA pixels (rows `stride` bytes
// apart). With `alpha`, the colour is divided by the fourth plane's alpha (none where alpha is
// 0) and alpha is rounded to 8 bits; without, alpha is 255.
void from_light(const light_planes &in, unsigned width, unsigned rows, bool alpha, uint8_t *rgba,
                size_t stride);
