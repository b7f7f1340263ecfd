// fbcanvas-console: takes the kernel's text console off the framebuffer before the canvas starts,
// and gives it back once the canvas has stopped. The service runs it as root.
//
//   fbcanvas-console release   unbinds the framebuffer console, so that neither the cursor, nor
//                              a kernel message, nor a write to a tty draws on the canvas
//   fbcanvas-console restore   maps the consoles onto /dev/fb0 again
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fb.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char *vtconsoles = "/sys/class/vtconsole";
constexpr const char *device = "/dev/fb0";
// The console driver's name in sysfs, e.g. "(M) frame buffer device". Its vtcon number differs
// from machine to machine, so it is found by name.
constexpr std::string_view fbcon_name = "frame buffer";

std::string first_line(const std::filesystem::path &file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

int release() {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(vtconsoles, error)) {
        if (first_line(entry.path() / "name").find(fbcon_name) == std::string::npos) continue;
        if (first_line(entry.path() / "bind") != "1") return 0; // already off the screen
        std::ofstream bind(entry.path() / "bind");
        bind << "0" << std::flush;
        if (!bind || first_line(entry.path() / "bind") != "0") {
            fprintf(stderr, "fbcanvas-console: cannot unbind %s\n", entry.path().c_str());
            return 1;
        }
        printf("fbcanvas-console: released %s from the framebuffer\n",
               entry.path().filename().c_str());
        return 0;
    }
    if (error) {
        fprintf(stderr, "fbcanvas-console: cannot read %s: %s\n", vtconsoles,
                error.message().c_str());
        return 1;
    }
    return 0; // no framebuffer console in this kernel: nothing draws on the canvas
}

// Writing 1 to the console's `bind` is ignored once a DRM driver has replaced the boot
// framebuffer (the kernel wants a system console driver to bind over), but mapping a console onto
// a framebuffer while the framebuffer console is unbound makes it take all its consoles over
// again. While it is still bound, mapping tty1 onto the framebuffer it already shows changes
// nothing.
int restore() {
    int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        // The device is gone (its driver unloaded): there is no screen to give back.
        printf("fbcanvas-console: %s is gone: %s\n", device, strerror(errno));
        return 0;
    }
    fb_con2fbmap map{1, 0}; // tty1 onto fb0
    int status = ioctl(fd, FBIOPUT_CON2FBMAP, &map);
    int error = errno;
    close(fd);
    if (status != 0) {
        fprintf(stderr, "fbcanvas-console: cannot map the consoles onto %s: %s\n", device,
                strerror(error));
        return 1;
    }
    printf("fbcanvas-console: consoles mapped onto %s\n", device);
    return 0;
}

void usage(FILE *out) {
    fprintf(out, "usage: fbcanvas-console release|restore\n"
                 "  release  unbind the framebuffer console (before the canvas starts)\n"
                 "  restore  map the consoles onto /dev/fb0 again (after it stops)\n");
}

} // namespace

int main(int argc, char **argv) {
    std::string_view command = argc == 2 ? argv[1] : "";
    if (command == "release") return release();
    if (command == "restore") return restore();
    if (command == "--help" || command == "-h") {
        usage(stdout);
        return 0;
    }
    usage(stderr);
    return 2;
}
