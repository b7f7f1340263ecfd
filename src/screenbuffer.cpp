/*
 * Asks the framebuffer device for its mode, maps its memory and condenses both into one `frame`,
 * which the pixel writers then use without consulting the kernel again. Attaching has to come
 * before drawing: until then the static `screen` is all zero, so its zero resolution clips every
 * pixel.
 */
#include "screenbuffer.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

static int fbfd = -1;
static uint8_t *fbp = nullptr;
static uint64_t screensize = 0;
static fb_var_screeninfo vinfo;
static fb_fix_screeninfo finfo;
static frame screen;

static bool field_is(const fb_bitfield &field, uint32_t offset, uint32_t length) {
    return field.offset == offset && field.length == length;
}

bool screen_mode_supported(const fb_var_screeninfo &var) {
    return (var.bits_per_pixel == 32 || var.bits_per_pixel == 24) && field_is(var.red, 16, 8) &&
           field_is(var.green, 8, 8) && field_is(var.blue, 0, 8) && field_is(var.transp, 0, 0);
}

void attach_frame_buffer(std::span<uint8_t> memory, const fb_var_screeninfo &var,
                         const fb_fix_screeninfo &fix) {
    vinfo = var;
    finfo = fix;
    fbp = memory.data();
    screensize = memory.size();
    // Any depth other than 24 counts as 4 bytes here; init_frame_buffer checks the mode before it
    // attaches.
    size_t bytes_per_pixel = var.bits_per_pixel == 24 ? 3 : 4;
    // Without this test, the subtraction for `last_offset` would wrap around to a huge size_t on a
    // smaller mapping and let every offset through.
    bool holds_a_pixel = memory.size() >= bytes_per_pixel;
    // Where the last visible pixel (line yres - 1, column xres - 1) ends.
    size_t screen_end =
        size_t(var.yres ? var.yres - 1 : 0) * fix.line_length + size_t(var.xres) * bytes_per_pixel;
    // For 800x480 at 3 bytes with 2432-byte lines, `screen_end` is 479 * 2432 + 2400 = 1167328. A
    // mapping of just that size holds the screen, though the last line's padding is absent, and
    // its `last_offset`, 1167325, is where the last pixel starts.
    screen = frame{
        .base = fbp,
        .xres = holds_a_pixel ? var.xres : 0,
        .yres = holds_a_pixel ? var.yres : 0,
        .line_length = fix.line_length,
        .bytes_per_pixel = uint32_t(bytes_per_pixel),
        .last_offset = holds_a_pixel ? memory.size() - bytes_per_pixel : 0,
        .holds_screen = !holds_a_pixel || screen_end <= memory.size(),
    };
}

// The reference follows later attachments; draw_datagram copies the frame instead.
const frame &current_frame() {
    return screen;
}

bool init_frame_buffer() {
    fbfd = open("/dev/fb0", O_RDWR);
    if (fbfd < 0) {
        puts("Error: cannot open framebuffer device.");
        return false;
    }
    puts("The framebuffer device was opened successfully.");

    fb_var_screeninfo var;
    if (ioctl(fbfd, FBIOGET_VSCREENINFO, &var) != 0) {
        puts("Error reading variable information.");
        return false;
    }
    printf("Screen info %dx%d, %dbpp\n", var.xres, var.yres, var.bits_per_pixel);

    fb_fix_screeninfo fix;
    if (ioctl(fbfd, FBIOGET_FSCREENINFO, &fix) != 0) {
        puts("Error reading fixed information.");
        return false;
    }
    if (!screen_mode_supported(var)) {
        puts("ERROR: Screen buffer mode is not supported.");
        return false;
    }
    puts("Screen buffer mode is supported.");

    size_t length = fix.smem_len;
    void *mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fbfd, 0);
    if (mapping == MAP_FAILED) {
        puts("Error: Failed to mmap.");
        return false;
    }
    attach_frame_buffer({static_cast<uint8_t *>(mapping), length}, var, fix);
    return true;
}

// `screen` keeps its old base, so nothing may be drawn afterwards until memory is attached again.
int deinit_frame_buffer() {
    munmap(fbp, screensize);
    return close(fbfd);
}

void write_pixel_to_screen(uint16_t x, uint16_t y, uint8_t red, uint8_t green, uint8_t blue,
                           uint8_t alpha) {
    // Both calls use the bounded writer, so a mapping shorter than the screen needs no separate
    // case.
    if (screen.bytes_per_pixel == 3)
        put_pixel<3>(screen, x, y, red, green, blue, alpha);
    else
        put_pixel<4>(screen, x, y, red, green, blue, alpha);
}
