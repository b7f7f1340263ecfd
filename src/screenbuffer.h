// The display module: opens, checks and maps /dev/fb0 and writes single pixels into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/fb.h>
#include <span>

bool init_frame_buffer();
int deinit_frame_buffer();
void write_pixel_to_screen(uint16_t x, uint16_t y, uint8_t red, uint8_t green, uint8_t blue,
                           uint8_t alpha);

// True for the one layout the pixel writer fills: 24 or 32 bpp, red 16/8, green 8/8, blue 0/8,
// no transparency field.
bool screen_mode_supported(const fb_var_screeninfo &var);

// Makes `memory` the screen, described by the two records, as init_frame_buffer does after
// mapping the device. Also lets a program draw into memory of its own (tests, benchmarks).
void attach_frame_buffer(std::span<uint8_t> memory, const fb_var_screeninfo &var,
                         const fb_fix_screeninfo &fix);

// What the pixel writer needs, derived once when the screen is attached. `last_offset` is the
// largest offset at which a whole pixel still lies inside the mapping; a screen too small to hold
// one pixel gets xres = yres = 0, so that every pixel is clipped. `holds_screen` tells that every
// visible pixel lies inside the mapping, so that the clip alone keeps the stores inside it.
struct frame {
    uint8_t *base;
    uint32_t xres;
    uint32_t yres;
    uint32_t line_length;
    uint32_t bytes_per_pixel;
    size_t last_offset;
    bool holds_screen;
};

const frame &current_frame();

// The pixel writer for P bytes per pixel (3 or 4). Byte 0 is blue, 1 green, 2 red; at 4 bytes the
// fourth byte is left as it is. Alpha 255 is opaque; below it the new colour weighs alpha/256.
// With `bounded`, a pixel that would end past the mapping is dropped; without, the caller has
// made sure that the frame holds the whole screen.
template <unsigned P, bool bounded = true>
[[gnu::always_inline]] inline void put_pixel(const frame &f, unsigned x, unsigned y, uint8_t red,
                                             uint8_t green, uint8_t blue, uint8_t alpha) {
    if (x >= f.xres || y >= f.yres) return;
    size_t offset = size_t(y) * f.line_length + size_t(x) * P;
    if (bounded && offset > f.last_offset) return;
    uint8_t *pixel = f.base + offset;
    if (alpha != 255) {
        unsigned keep = 256u - alpha;
        blue = uint8_t(((pixel[0] * keep) >> 8) + ((blue * alpha) >> 8));
        green = uint8_t(((pixel[1] * keep) >> 8) + ((green * alpha) >> 8));
        red = uint8_t(((pixel[2] * keep) >> 8) + ((red * alpha) >> 8));
    }
    // Blue and green as one little-endian 16-bit store, then red: two stores instead of three.
    uint16_t blue_green = uint16_t(blue | green << 8);
    std::memcpy(pixel, &blue_green, 2);
    pixel[2] = red;
}
