/*
 * Keeps the pixel memory and its two guard bands in one vector, then describes that memory through
 * the kernel's fb structures, as a real framebuffer would be.
 */
#include "memory_screen.h"

memory_screen::memory_screen(unsigned w, unsigned h, unsigned bpp, unsigned line, size_t smem)
    : width(w), height(h), bytes_per_pixel(bpp / 8), line_length(line ? line : w * (bpp / 8)),
      smem_len(smem ? smem : size_t(line_length) * h), storage(smem_len + 2 * guard, guard_value) {
    std::fill(memory().begin(), memory().end(), 0);
    attach();
}

void memory_screen::attach() {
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

bool memory_screen::guards_intact() const {
    auto intact = [](auto first, auto last) {
        return std::all_of(first, last, [](uint8_t b) { return b == guard_value; });
    };
    return intact(storage.begin(), storage.begin() + guard) &&
           intact(storage.end() - guard, storage.end());
}
