// A memory framebuffer for the fuzzers, its geometry chosen by the input's first five bytes, that
// ends exactly where a no-access page begins, so that any write past the mapping faults.
//   byte 0: bit 0 picks 24 or 32 bpp (the other bits are the fuzzer's own)
//   byte 1: xres - 1 (1 to 256)      byte 2: low 6 bits, yres - 1 (1 to 64)
//   byte 3: padding bytes per line   byte 4: bytes cut from the end of the mapping
#pragma once

#include "screenbuffer.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

struct geometry {
    unsigned bpp, xres, yres, line_length;
    size_t smem_len;
};

inline geometry read_geometry(const uint8_t *data) {
    geometry g;
    g.bpp = data[0] & 1 ? 32 : 24;
    g.xres = data[1] + 1u;
    g.yres = (data[2] & 63) + 1u;
    g.line_length = g.xres * (g.bpp / 8) + data[3];
    const size_t full = size_t(g.line_length) * g.yres;
    g.smem_len = full > data[4] ? full - data[4] : 1;
    return g;
}

// The screen's memory, mapped for one input and unmapped with it.
struct guarded_screen {
    explicit guarded_screen(size_t length) : length(length) {
        region = static_cast<uint8_t *>(mmap(nullptr, mapped() + page(), PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (region == MAP_FAILED) abort();
        mprotect(region + mapped(), page(), PROT_NONE);
    }
    ~guarded_screen() { munmap(region, mapped() + page()); }
    guarded_screen(const guarded_screen &) = delete;
    guarded_screen &operator=(const guarded_screen &) = delete;

    uint8_t *bytes() const { return region + mapped() - length; }

  private:
    static size_t page() { return size_t(sysconf(_SC_PAGESIZE)); }
    size_t mapped() const { return (length + page() - 1) / page() * page(); }
    size_t length;
    uint8_t *region;
};

// Makes `fb`, laid out as `g` says, the screen that the pixel writer draws on.
inline void attach(uint8_t *fb, const geometry &g) {
    fb_var_screeninfo var{};
    var.xres = g.xres;
    var.yres = g.yres;
    var.bits_per_pixel = g.bpp;
    var.red = {16, 8, 0};
    var.green = {8, 8, 0};
    var.blue = {0, 8, 0};
    fb_fix_screeninfo fix{};
    fix.smem_len = uint32_t(g.smem_len);
    fix.line_length = g.line_length;
    attach_frame_buffer({fb, g.smem_len}, var, fix);
}
