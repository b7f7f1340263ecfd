#include "modes.h"

namespace vm {

const char *name(architecture arch) {
    return arch == architecture::arm64 ? "arm64" : "amd64";
}

std::optional<architecture> architecture_named(const std::string &name) {
    if (name == "amd64") return architecture::amd64;
    if (name == "arm64") return architecture::arm64;
    return std::nullopt;
}

std::optional<display_mode> canvas_mode(unsigned width, unsigned height, unsigned depth,
                                        architecture arch) {
    // Lines of a whole number of pages lose their updates in this kernel's fbdev emulation
    // (a one-page write is taken for an empty rectangle), so those widths are not offered.
    if (depth == 32 && width > 0 && height > 0 && (width * 4) % 4096 != 0) {
        display_mode bochs{"bochs", "bochs", width, height, 32, nullptr};
        if (arch == architecture::arm64) {
            bochs.name = bochs.device = "bochs-display";
            bochs.arch = arch;
        }
        return bochs;
    }
    if (arch != architecture::amd64) return std::nullopt;
    for (const display_mode &m : vesa_modes)
        if (m.depth == depth && depth == 24 && m.width == width && m.height == height) return m;
    return std::nullopt;
}

std::string kernel_command_line(const display_mode &mode) {
    std::string line = mode.arch == architecture::arm64 ? "console=ttyAMA0" : "console=ttyS0";
    line += " quiet loglevel=3 fbcon=nodefer vt.global_cursor_default=0 fbcanvas.driver=";
    line += mode.driver;
    if (mode.kernel_args) {
        if (*mode.kernel_args) line += std::string(" ") + mode.kernel_args;
    } else {
        line += " video=" + std::to_string(mode.width) + "x" + std::to_string(mode.height);
    }
    return line;
}

} // namespace vm
