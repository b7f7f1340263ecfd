#include "modes.h"

namespace vm {

std::optional<display_mode> canvas_mode(unsigned width, unsigned height, unsigned depth) {
    // Lines of a whole number of pages lose their updates in this kernel's fbdev emulation
    // (a one-page write is taken for an empty rectangle), so those widths are not offered.
    if (depth == 32 && width > 0 && height > 0 && (width * 4) % 4096 != 0)
        return display_mode{"bochs", "bochs", width, height, 32, nullptr};
    for (const display_mode &m : vesa_modes)
        if (m.depth == depth && depth == 24 && m.width == width && m.height == height) return m;
    return std::nullopt;
}

std::string kernel_command_line(const display_mode &mode) {
    std::string line = "console=ttyS0 quiet loglevel=3 fbcon=nodefer vt.global_cursor_default=0 "
                       "fbcanvas.driver=";
    line += mode.driver;
    if (mode.kernel_args)
        line += std::string(" ") + mode.kernel_args;
    else
        line += " video=" + std::to_string(mode.width) + "x" + std::to_string(mode.height);
    return line;
}

} // namespace vm
