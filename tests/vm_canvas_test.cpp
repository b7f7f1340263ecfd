// tools/vm-canvas as a person uses it: start it, paint a test card with fbcanvas-send, take a
// screenshot with `tools/vm-canvas screenshot`, check the pixels, stop it with Ctrl-C.
#include "local_ports.h"
#include "run_process.h"
#include "test_files.h"
#include "until_exact.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stb_image.h>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool qemu_with_port_runs(uint16_t port) {
    const std::string mark = "hostfwd=udp:127.0.0.1:" + std::to_string(port) + "-";
    DIR *proc = opendir("/proc");
    bool found = false;
    while (dirent *e = readdir(proc)) {
        std::ifstream cmdline(std::string("/proc/") + e->d_name + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        found = found || text.find(mark) != std::string::npos;
    }
    closedir(proc);
    return found;
}

// The test card of fbcanvas-send, from its description: eight bars over the top three quarters,
// bar i from x = i * width / 8, and below them a grey ramp of x * 255 / (width - 1).
std::array<uint8_t, 3> card_pixel(unsigned x, unsigned y, unsigned width, unsigned height) {
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    if (y < height * 3 / 4) {
        unsigned bar = 0;
        while (bar < 7 && x >= (bar + 1) * width / 8)
            ++bar;
        return {bars[bar][0], bars[bar][1], bars[bar][2]};
    }
    uint8_t grey = uint8_t(x * 255 / (width - 1));
    return {grey, grey, grey};
}

TEST(vm_canvas, paints_a_test_card_that_a_screenshot_shows_and_stops_cleanly) {
    // Ports that another suite on the same machine is unlikely to pick at the same moment: an
    // ephemeral UDP port from the kernel, and a VNC display from a random start.
    const uint16_t port = free_port(SOCK_DGRAM);
    int vnc = -1;
    const int first = int(std::random_device{}() % 50);
    for (int i = 0; i < 50 && vnc < 0; ++i) {
        int n = 50 + (first + i) % 50;
        if (bindable(SOCK_STREAM, uint16_t(5900 + n))) vnc = n;
    }
    ASSERT_NE(port, 0);
    ASSERT_GE(vnc, 0);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t canvas = fork();
    if (canvas == 0) {
        dup2(out[1], 1);
        close(out[0]);
        setenv("FBCANVAS_BUILD", FBCANVAS_BUILD_DIR, 1);
        setenv("FBCANVAS_SKIP_BUILD", "1", 1);
        const std::string p = std::to_string(port), v = std::to_string(vnc);
        execl(VM_CANVAS, VM_CANVAS, "--arch", FBCANVAS_VM_ARCH, "--size", "640x480", "--port",
              p.c_str(), "--vnc", v.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);

    // Its report, then how to paint and watch it.
    std::string report;
    auto deadline = std::chrono::steady_clock::now() + 150s;
    while (report.find("Stop it:") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd f{out[0], POLLIN, 0};
        if (poll(&f, 1, 500) > 0) {
            char buffer[1024];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            report.append(buffer, size_t(n));
        }
    }
    ASSERT_NE(report.find("Stop it:"), std::string::npos) << report;
    EXPECT_EQ(report.rfind("The framebuffer device was opened successfully.\n"
                           "Screen info 640x480, 32bpp\n"
                           "Screen buffer mode is supported.\n",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("127.0.0.1:" + std::to_string(5900 + vnc)), std::string::npos);

    // Only loopback: the forwarded UDP port and the VNC server.
    for (const std::string &address : bound_addresses("/proc/net/udp", port))
        EXPECT_EQ(address, "0100007F");
    for (const std::string &address : bound_addresses("/proc/net/tcp", uint16_t(5900 + vnc)))
        EXPECT_EQ(address, "0100007F");
    EXPECT_FALSE(bound_addresses("/proc/net/tcp", uint16_t(5900 + vnc)).empty()) << "no VNC server";

    // At the sender's default rate; datagrams lost on the way into the guest are sent again.
    const std::string png = test_file("vm_canvas_screen.png");
    std::string send_failure, look_failure;
    auto paint = [&] {
        process_outcome sent =
            run_process({FBCANVAS_SEND, "--host", "127.0.0.1", "--port", std::to_string(port),
                         "--quiet", "--test-card", "640x480"});
        send_failure = sent.status == 0 ? "" : "; the last send failed: " + sent.err;
    };
    // A screenshot that fails is tried again within the deadline (a loaded machine).
    auto look = [&]() -> std::optional<comparison> {
        process_outcome shot =
            run_process({VM_CANVAS, "screenshot", png, "--port", std::to_string(port)});
        int w = 0, h = 0, channels = 0;
        uint8_t *rgb = shot.status == 0 ? stbi_load(png.c_str(), &w, &h, &channels, 3) : nullptr;
        if (!rgb || w != 640 || h != 480) {
            look_failure =
                ": " + shot.err + " screenshot " + std::to_string(w) + "x" + std::to_string(h);
            if (rgb) stbi_image_free(rgb);
            return std::nullopt;
        }
        comparison c = compare({640, 480, rgb},
                               [](unsigned x, unsigned y) { return card_pixel(x, y, 640, 480); });
        stbi_image_free(rgb);
        return c;
    };
    resend_outcome outcome = send_until_exact(paint, look);
    EXPECT_TRUE(outcome.exact()) << outcome.describe()
                                 << (outcome.error.empty() ? "" : look_failure) << send_failure;

    // Ctrl-C stops the VM and leaves no QEMU behind.
    kill(canvas, SIGINT);
    int status = -1;
    for (int i = 0; i < 200 && waitpid(canvas, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    if (waitpid(canvas, &status, WNOHANG) == 0) {
        kill(canvas, SIGKILL);
        waitpid(canvas, &status, 0);
        ADD_FAILURE() << "tools/vm-canvas did not stop on SIGINT";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out[0]);
    EXPECT_FALSE(qemu_with_port_runs(port)) << "QEMU is still running";
}

struct unavailable_row {
    const char *size, *depth;
};

void PrintTo(const unavailable_row &row, std::ostream *os) {
    *os << row.size << " at " << row.depth << " bpp";
}

class vm_canvas_mode : public testing::TestWithParam<unavailable_row> {};

TEST_P(vm_canvas_mode, that_the_vm_cannot_show_is_refused_with_the_sizes_it_can) {
    const std::string state = test_file("vm_unavailable");
    process_outcome o =
        run_process({FBCANVAS_VM, "run", "--image", "/nonexistent", "--state", state, "--size",
                     GetParam().size, "--depth", GetParam().depth});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(
        o.err.find(std::string("no ") + GetParam().depth + "-bit display of " + GetParam().size),
        std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("640x480, 800x600, 1024x768, 1280x1024"), std::string::npos) << o.err;
}

TEST(vm_canvas_arch, an_unknown_architecture_is_refused) {
    process_outcome o = run_process({FBCANVAS_VM, "run", "--image", "/nonexistent", "--state",
                                     test_file("vm_arch"), "--arch", "riscv64"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("--arch wants amd64 or arm64, not 'riscv64'"), std::string::npos) << o.err;
}

TEST(vm_canvas_arch, arm64_has_no_24_bit_display) {
    process_outcome o = run_process({FBCANVAS_VM, "run", "--image", "/nonexistent", "--state",
                                     test_file("vm_arm64"), "--arch", "arm64", "--depth", "24"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("no 24-bit display of 1280x720 on arm64: bochs-display takes 32 bpp"),
              std::string::npos)
        << o.err;
}

INSTANTIATE_TEST_SUITE_P(rows, vm_canvas_mode,
                         testing::Values(unavailable_row{"700x500", "24"},
                                         unavailable_row{"1024x768", "32"},
                                         unavailable_row{"2048x1080", "32"}),
                         [](const auto &info) {
                             return std::string(info.param.size) + "_" + info.param.depth + "bpp";
                         });

} // namespace
