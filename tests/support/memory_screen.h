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

    memory_screen(unsigned w, unsigned h, unsigned bpp, unsigned line = 0, size_t smem = 0);

    // Makes this the screen that the pixel writer draws on (as the constructor does).
    void attach();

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
    // The guard bytes around the memory are as they were made.
    bool guards_intact() const;
};
