// Display modes of QEMU's standard VGA that the fbcanvas VM can boot into.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace vm {

struct display_mode {
    const char *name;
    const char *driver; // "bochs" (DRM, fbdev emulation) or "vesafb" (built in)
    unsigned width, height, depth;
    const char *kernel_args;
};

// The VESA modes of QEMU's VGA BIOS that the canvas and the tests boot, for the vesafb driver.
// The bochs driver takes any size at 32 bpp (video=WxH) and is not listed here.
constexpr std::array<display_mode, 6> vesa_modes = {{
    {"vesafb-640x480-24", "vesafb", 640, 480, 24, "vga=0x312"},
    {"vesafb-800x600-24", "vesafb", 800, 600, 24, "vga=0x315"},
    {"vesafb-1024x768-24", "vesafb", 1024, 768, 24, "vga=0x318"},
    {"vesafb-1280x1024-24", "vesafb", 1280, 1024, 24, "vga=0x31B"},
    {"vesafb-1024x768-16", "vesafb", 1024, 768, 16, "vga=0x317"},
    {"vesafb-1024x768-32-alpha", "vesafb", 1024, 768, 32, "vga=0x344"},
}};

// A canvas of the given size and depth: 32 bpp through bochs, 24 bpp through vesafb where the
// VGA BIOS has that size. Nothing for other pairs.
std::optional<display_mode> canvas_mode(unsigned width, unsigned height, unsigned depth);

// The kernel command line for `mode`, console kept off the screen.
std::string kernel_command_line(const display_mode &mode);

} // namespace vm
