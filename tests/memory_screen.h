// A framebuffer in ordinary memory, laid out by the test itself: `line_length` may exceed the
// visible width, `smem_len` may be shorter than the visible lines need, and guard bytes surround
// it.
#pragma once

#include "screenbuffer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

struct memory_screen {
    static constexpr size_t guard = 64;
    static constexpr uint8_t guard_value = 0xA5;

    unsigned width, height, bytes_per_pixel, line_length;
    size_t smem_len;
    std::vector<uint8_t> storage;

    memory_screen(unsigned w, unsigned h, unsigned bpp, unsigned line = 0, size_t smem = 0)
        : width(w), height(h), bytes_per_pixel(bpp / 8), line_length(line ? line : w * (bpp / 8)),
          smem_len(smem ? smem : size_t(line_length) * h),
          storage(smem_len + 2 * guard, guard_value) {
        std::fill(memory().begin(), memory().end(), 0);
        attach();
    }

    // Makes this the screen that the pixel writer draws on (as the constructor does).
    void attach() {
        fb_var_screeninfo var{};
        var.xres = width;
        var.yres = height;
        var.bits_per_pixel = bytes_per_pixel * 8;
        var.red = {16, 8, 0};
        var.green = {8, 8, 0};
        var.blue = {0, 8, 0};
        fb_fix_screeninfo fix{};
        fix.smem_len = uint32_t(smem_len);
        fix.line_length = line_length;
        attach_frame_buffer(memory(), var, fix);
    }

    std::span<uint8_t> memory() { return {storage.data() + guard, smem_len}; }
    uint8_t *at(unsigned x, unsigned y) {
        return memory().data() + size_t(y) * line_length + size_t(x) * bytes_per_pixel;
    }
    // Blue, green, red as they stand in memory (bytes 0, 1, 2 of the pixel).
    std::array<uint8_t, 3> bgr(unsigned x, unsigned y) {
        uint8_t *p = at(x, y);
        return {p[0], p[1], p[2]};
    }
    void set_bgr(unsigned x, unsigned y, uint8_t b, uint8_t g, uint8_t r) {
        uint8_t *p = at(x, y);
        p[0] = b, p[1] = g, p[2] = r;
    }
    void fill(uint8_t value) { std::fill(memory().begin(), memory().end(), value); }
    bool guards_intact() const {
        auto intact = [](auto first, auto last) {
            return std::all_of(first, last, [](uint8_t b) { return b == guard_value; });
        };
        return intact(storage.begin(), storage.begin() + guard) &&
               intact(storage.end() - guard, storage.end());
    }
};
