// Display modes that the fbcanvas VM can boot into, on each architecture it emulates.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace vm {

enum class architecture { amd64, arm64 };

struct display_mode {
    const char *name;
    // The kernel driver that init.sh brings up: "bochs", "vesafb", "virtio-gpu", "cirrus" or
    // "efifb".
    const char *driver;
    unsigned width, height, depth;
    const char *kernel_args; // nullptr: video=WxH
    architecture arch = architecture::amd64;
    const char *device = nullptr; // QEMU's display device; nullptr: the PC's standard VGA
    bool firmware = false;        // booted through UEFI firmware, which sets the mode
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

// The display devices of the arm64 machine (QEMU's virt board), at the size each is booted with.
// bochs-display and virtio-gpu take any size through video=WxH; cirrus-vga has a 16-bit fbdev; EDK2
// sets ramfb's mode, and efifb's has a transparency field.
constexpr std::array<display_mode, 4> arm64_modes = {{
    {"arm64-bochs-display", "bochs", 640, 480, 32, nullptr, architecture::arm64, "bochs-display"},
    {"arm64-virtio-gpu", "virtio-gpu", 640, 480, 32, nullptr, architecture::arm64,
     "virtio-gpu-pci"},
    {"arm64-cirrus-vga-16", "cirrus", 800, 600, 16, nullptr, architecture::arm64, "cirrus-vga"},
    {"arm64-ramfb-efifb", "efifb", 800, 600, 32, "", architecture::arm64, "ramfb", true},
}};

const char *name(architecture arch);
std::optional<architecture> architecture_named(const std::string &name);

// A canvas of the given size and depth: on amd64 32 bpp through bochs, 24 bpp through vesafb
// where the VGA BIOS has that size; on arm64 32 bpp through bochs-display. Nothing for other
// pairs.
std::optional<display_mode> canvas_mode(unsigned width, unsigned height, unsigned depth,
                                        architecture arch = architecture::amd64);

// The kernel command line for `mode`, console kept off the screen.
std::string kernel_command_line(const display_mode &mode);

} // namespace vm
