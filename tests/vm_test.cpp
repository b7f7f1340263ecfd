// The server on real Linux framebuffer drivers: boots the fbcanvas VM under QEMU, paints it over
// UDP from the host (an IPv4 sender reaching the server's IPv6 wildcard socket), and compares the
// screen, pixel for pixel, with what the drawing protocol's rules say it must show.
#include "machine.h"
#include "screen_model.h"
#include "until_exact.h"
#include "wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
using wire::pixel;

struct mode_case {
    const char *name;
    vm::display_mode mode;
    std::vector<std::string> stdout_lines, stderr_lines;
    int exit_status; // -1: keeps running
};

void PrintTo(const mode_case &row, std::ostream *os) {
    *os << row.name;
}

template <size_t n>
vm::display_mode named(const std::array<vm::display_mode, n> &modes, const char *name) {
    for (const vm::display_mode &m : modes)
        if (std::string(m.name) == name) return m;
    return {};
}
vm::display_mode vesa(const char *name) {
    return named(vm::vesa_modes, name);
}

const std::string opened = "The framebuffer device was opened successfully.";
const std::string refused = "ERROR: Screen buffer mode is not supported.";

const mode_case mode_cases[] = {
    {"bochs_32bpp_640x480",
     {"bochs", "bochs", 640, 480, 32, nullptr},
     {opened, "Screen info 640x480, 32bpp", "Screen buffer mode is supported."},
     {},
     -1},
    {"vesafb_24bpp_640x480",
     vesa("vesafb-640x480-24"),
     {opened, "Screen info 640x480, 24bpp", "Screen buffer mode is supported."},
     {},
     -1},
    {"vesafb_16bpp_refused",
     vesa("vesafb-1024x768-16"),
     {opened, "Screen info 1024x768, 16bpp", refused},
     {"Failed to init screen buffer.", ""},
     1},
    {"vesafb_32bpp_with_transparency_refused",
     vesa("vesafb-1024x768-32-alpha"),
     {opened, "Screen info 1024x768, 32bpp", refused},
     {"Failed to init screen buffer.", ""},
     1},
};

// The same cases on the arm64 machine: Debian's arm64 kernel on QEMU's virt board.
const mode_case arm64_mode_cases[] = {
    {"bochs_display_32bpp_640x480",
     named(vm::arm64_modes, "arm64-bochs-display"),
     {opened, "Screen info 640x480, 32bpp", "Screen buffer mode is supported."},
     {},
     -1},
    {"virtio_gpu_32bpp_640x480",
     named(vm::arm64_modes, "arm64-virtio-gpu"),
     {opened, "Screen info 640x480, 32bpp", "Screen buffer mode is supported."},
     {},
     -1},
    {"cirrus_vga_16bpp_refused",
     named(vm::arm64_modes, "arm64-cirrus-vga-16"),
     {opened, "Screen info 800x600, 16bpp", refused},
     {"Failed to init screen buffer.", ""},
     1},
    {"ramfb_efifb_with_transparency_refused",
     named(vm::arm64_modes, "arm64-ramfb-efifb"),
     {opened, "Screen info 800x600, 32bpp", refused},
     {"Failed to init screen buffer.", ""},
     1},
};

// ---- what the host sends, and what each datagram must draw ----

struct send_step {
    bytes datagram;
    std::vector<pixel> drawn; // as they arrive, in order; the model draws them
};

std::vector<send_step> encoded(const std::vector<pixel> &pixels, int type) {
    std::vector<send_step> steps;
    size_t per = wire::records_per_datagram(type), i = 0;
    for (bytes &d : wire::encode(pixels, type)) {
        send_step step{std::move(d), {}};
        for (size_t n = 0; n < per && i < pixels.size(); ++n)
            step.drawn.push_back(carried(type, pixels[i++]));
        steps.push_back(std::move(step));
    }
    return steps;
}

struct rgba {
    uint8_t red, green, blue, alpha;
};

std::vector<pixel> block(unsigned x0, unsigned y0, unsigned w, unsigned h,
                         const std::function<rgba(unsigned, unsigned)> &colour) {
    std::vector<pixel> pixels;
    for (unsigned y = y0; y < y0 + h; ++y)
        for (unsigned x = x0; x < x0 + w; ++x) {
            rgba c = colour(x, y);
            pixels.push_back({uint16_t(x), uint16_t(y), c.red, c.green, c.blue, c.alpha});
        }
    return pixels;
}

bytes records(int type, const std::vector<pixel> &pixels) {
    bytes d = {uint8_t(type), 0};
    for (const pixel &p : pixels) {
        size_t at = d.size();
        d.resize(at + wire::record_size[size_t(type)]);
        wire::put_record(type, p, d.data() + at);
    }
    return d;
}

// A scene that uses every record type, opaque and blended, over earlier pixels, and the
// datagrams a server must ignore in whole or in part.
std::vector<send_step> scene() {
    std::vector<send_step> steps;
    auto add = [&](std::vector<send_step> more) {
        for (send_step &s : more)
            steps.push_back(std::move(s));
    };
    auto u8 = [](unsigned v) { return uint8_t(v); };
    // Type 0: a gradient band.
    add(encoded(block(0, 0, 640, 60,
                      [&](unsigned x, unsigned y) {
                          return rgba{u8(x * 255 / 639), u8(y * 4), 128, 255};
                      }),
                0));
    // Type 1: white at rising alpha, over the band and over black.
    add(encoded(block(100, 20, 200, 80,
                      [&](unsigned x, unsigned) {
                          return rgba{255, 255, 255, u8(x - 100)};
                      }),
                1));
    // Type 2: full colours, opaque.
    add(encoded(block(0, 100, 320, 60,
                      [&](unsigned x, unsigned y) {
                          return rgba{u8(x), u8(y), u8(x ^ y), 255};
                      }),
                2));
    // Type 3: blue at alpha 100 over the type-2 block and over black.
    add(encoded(block(200, 130, 240, 60,
                      [](unsigned, unsigned) {
                          return rgba{0, 0, 255, 100};
                      }),
                3));
    // Type 4: 3-3-2 colours, all 256 of them across the width.
    add(encoded(block(0, 200, 640, 60,
                      [&](unsigned x, unsigned y) {
                          unsigned c = (x / 2 + y) & 0xFF;
                          return rgba{u8(c & 0xE0), u8((c << 3) & 0xE0), u8((c << 6) & 0xC0), 255};
                      }),
                4));
    // Type 5: 2-2-2-2 colours at alpha 64, 128 and 192, over type 4 and over black.
    add(encoded(
        block(300, 240, 300, 60,
              [&](unsigned x, unsigned y) {
                  return rgba{u8((x * 64) & 0xC0), u8((y * 64) & 0xC0), 0xC0, u8(64 * (1 + x % 3))};
              }),
        5));
    // Type 5 with a full colour, forced: the server draws only the top bits.
    add(encoded(block(600, 240, 40, 20,
                      [](unsigned, unsigned) {
                          return rgba{255, 200, 100, 255};
                      }),
                5));

    // Later records over earlier ones in one datagram: the second wins, or blends over the first.
    add({{records(0, {{10, 300, 255, 0, 0, 255}, {10, 300, 0, 255, 0, 255}}),
          {{10, 300, 255, 0, 0, 255}, {10, 300, 0, 255, 0, 255}}}});
    add({{records(1, {{12, 300, 255, 255, 255, 255}, {12, 300, 0, 0, 0, 128}}),
          {{12, 300, 255, 255, 255, 255}, {12, 300, 0, 0, 0, 128}}}});
    // Off the screen, just and far, beside a pixel that is on it.
    add({{records(0, {{640, 0, 255, 255, 255, 255},
                      {0, 480, 255, 255, 255, 255},
                      {0xFFFF, 0xFFFF, 255, 255, 255, 255},
                      {20, 300, 10, 20, 30, 255}}),
          {{20, 300, 10, 20, 30, 255}}}});
    add({{records(2, {{0xFFF, 0xFFF, 255, 255, 255, 255},
                      {641, 5, 255, 255, 255, 255},
                      {22, 300, 40, 50, 60, 255}}),
          {{22, 300, 40, 50, 60, 255}}}});
    // Type bytes above 5: nothing of them is drawn.
    for (int type : {6, 255}) {
        bytes d = records(0, block(30, 300, 10, 1, [](unsigned, unsigned) {
                              return rgba{255, 255, 255, 255};
                          }));
        d[0] = uint8_t(type);
        add({{d, {}}});
    }
    // Longer than 1152 bytes: only its first 287 type-4 records are drawn.
    {
        auto white = block(0, 310, 300, 1, [](unsigned, unsigned) {
            return rgba{224, 224, 192, 255};
        });
        add({{records(4, white), std::vector<pixel>(white.begin(), white.begin() + 287)}});
    }
    // A partial trailing record: one byte short, so it is dropped.
    {
        bytes d = records(0, {{0, 320, 255, 0, 0, 255},
                              {1, 320, 0, 255, 0, 255},
                              {2, 320, 0, 0, 255, 255},
                              {3, 320, 255, 255, 255, 255}});
        d.pop_back();
        add({{d, {{0, 320, 255, 0, 0, 255}, {1, 320, 0, 255, 0, 255}, {2, 320, 0, 0, 255, 255}}}});
    }
    // The second byte carries no meaning.
    {
        bytes d = records(2, {{30, 320, 1, 2, 3, 255}});
        d[1] = 0xA5;
        add({{d, {{30, 320, 1, 2, 3, 255}}}});
    }
    return steps;
}

// ---- the tests ----

class framebuffer_vm : public testing::TestWithParam<mode_case> {
  protected:
    vm::machine machine;
    int sock = -1;
    sockaddr_in guest{};

    void SetUp() override {
        vm::boot_options options;
        options.image_dir = FBCANVAS_VM_IMAGE;
        options.mode = GetParam().mode;
        std::string error;
        ASSERT_TRUE(machine.start(options, error)) << error;
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        guest.sin_family = AF_INET;
        guest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        guest.sin_port = htons(machine.port());
    }
    void TearDown() override {
        if (sock >= 0) close(sock);
        machine.stop();
        EXPECT_FALSE(machine.running());
    }

    void send_datagram(const bytes &d) {
        sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&guest), sizeof guest);
    }

    vm::screen_image screenshot() {
        std::string error;
        auto image = machine.screenshot(error);
        EXPECT_TRUE(image) << error;
        return image ? *image : vm::screen_image{};
    }

    // Waits for the start-up report (or the exit, for a refused mode) and checks it line by line.
    void expect_start_up_report() {
        const mode_case &c = GetParam();
        // Whole lines only: the guest may be in the middle of writing the exit status.
        bool reported = machine.wait_for(
            [&](const std::string &) {
                if (c.exit_status >= 0)
                    return !machine.serial_lines("fbcanvas exit status ").empty();
                return machine.serial_lines("stdout: ").size() >= c.stdout_lines.size();
            },
            90000);
        ASSERT_TRUE(reported) << "serial log:\n" << machine.serial();
        EXPECT_EQ(machine.serial_lines("stdout: "), c.stdout_lines) << machine.serial();
        EXPECT_EQ(machine.serial_lines("stderr: "), c.stderr_lines) << machine.serial();
        if (c.exit_status >= 0) {
            EXPECT_EQ(machine.serial_lines("fbcanvas exit status "),
                      std::vector<std::string>{std::to_string(c.exit_status)});
        }
    }

    // Sends `p` until a screenshot shows it, for up to `limit`.
    bool shows(const pixel &p, std::chrono::seconds limit, const std::function<void()> &send) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            send();
            std::this_thread::sleep_for(100ms);
            vm::screen_image s = screenshot();
            if (s.width > p.x && s.height > p.y && s.at(p.x, p.y)[0] == p.red &&
                s.at(p.x, p.y)[1] == p.green && s.at(p.x, p.y)[2] == p.blue)
                return true;
        }
        return false;
    }

    // The guest's network needs a moment after it comes up: send a probe pixel until it shows.
    void reach_the_server(screen_model &expected) {
        const pixel probe{5, 470, 1, 2, 3, 255};
        ASSERT_TRUE(shows(probe, 120s, [&] { send_datagram(records(0, {probe})); }))
            << "the probe pixel never reached the screen";
        expected.draw(probe);
    }

    // Sends `paint` until the screen equals `expected` inside `area` (the whole screen when it is
    // empty), and saves the last screenshot as NAME.png.
    void expect_screen_after(const std::function<void()> &paint, const screen_model &expected,
                             const std::string &name, rectangle area = {}) {
        vm::screen_image shown;
        auto look = [&]() -> std::optional<comparison> {
            std::string error;
            auto image = machine.screenshot(error);
            if (!image) return std::nullopt;
            shown = std::move(*image);
            if (shown.width != expected.width || shown.height != expected.height)
                return comparison{1, "the screen is " + std::to_string(shown.width) + "x" +
                                         std::to_string(shown.height)};
            return compare(
                {shown.width, shown.height, shown.rgb.data()},
                [&](unsigned x, unsigned y) {
                    const uint8_t *e = &expected.rgb[(size_t(y) * expected.width + x) * 3];
                    return std::array<uint8_t, 3>{e[0], e[1], e[2]};
                },
                area);
        };
        resend_outcome outcome = send_until_exact(paint, look);
        mkdir(FBCANVAS_VM_WORK, 0755);
        vm::write_png(shown, std::string(FBCANVAS_VM_WORK) + "/" + name + ".png");
        EXPECT_TRUE(outcome.exact()) << outcome.describe();
    }

    // Sends the datagrams in order, paced so that the guest keeps up.
    void send_paced(const std::vector<send_step> &steps) {
        for (const send_step &step : steps) {
            send_datagram(step.datagram);
            std::this_thread::sleep_for(1ms);
        }
    }

    void expect_still_running() {
        EXPECT_TRUE(machine.running()) << "the VM stopped";
        EXPECT_TRUE(machine.serial_lines("fbcanvas exit status").empty()) << machine.serial();
    }
};

TEST_P(framebuffer_vm, reports_its_mode_and_draws_what_the_protocol_says) {
    const mode_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(expect_start_up_report());
    if (c.exit_status >= 0) return;

    screen_model probed(c.mode.width, c.mode.height);
    ASSERT_NO_FATAL_FAILURE(reach_the_server(probed));
    // Every send paints the whole screen opaque black first, so that the scene's blended records
    // blend over the same pixels each time it is sent again.
    const std::vector<send_step> black = encoded(block(0, 0, c.mode.width, c.mode.height,
                                                       [](unsigned, unsigned) {
                                                           return rgba{0, 0, 0, 255};
                                                       }),
                                                 4);
    const std::vector<send_step> steps = scene();
    screen_model expected(c.mode.width, c.mode.height);
    for (const send_step &step : steps)
        for (const pixel &p : step.drawn)
            expected.draw(p);
    expect_screen_after(
        [&] {
            send_paced(black);
            send_paced(steps);
        },
        expected, c.name);
    expect_still_running();
}

class running_server_vm : public framebuffer_vm {};

TEST_P(running_server_vm, survives_a_burst_of_random_datagrams) {
    const mode_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(expect_start_up_report());
    screen_model expected(c.mode.width, c.mode.height);
    ASSERT_NO_FATAL_FAILURE(reach_the_server(expected));

    // Any length from 0 to 1500 bytes, any type byte, any contents, sent as fast as they go.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> length(0, 1500), byte(0, 255);
    for (int i = 0; i < 4000; ++i) {
        bytes d(size_t(length(random)));
        for (uint8_t &b : d)
            b = uint8_t(byte(random));
        if (!d.empty() && i % 2 == 0) d[0] = uint8_t(i / 2 % 6); // half of them of a valid type
        send_datagram(d);
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }

    // The burst overflows the guest's network queues for a while: wait until a marker pixel
    // gets through, then send a known pattern, paced, which must come out exactly.
    const pixel marker{5, 470, 7, 8, 9, 255};
    ASSERT_TRUE(shows(marker, 120s, [&] { send_datagram(records(0, {marker})); }));
    const unsigned x0 = 400, y0 = 300;
    std::vector<pixel> pattern = block(x0, y0, 120, 90, [](unsigned x, unsigned y) {
        return rgba{uint8_t(x * 2), uint8_t(y * 3), uint8_t(x ^ y), 255};
    });
    const std::vector<send_step> steps = encoded(pattern, 2);
    for (const pixel &p : pattern)
        expected.draw(p);
    expect_screen_after([&] { send_paced(steps); }, expected, std::string(c.name) + "_after_burst",
                        {x0, y0, 120, 90});
    expect_still_running();
}

auto row_name = [](const auto &info) { return std::string(info.param.name); };
#if FBCANVAS_VM_ARM64
// Under TCG the arm64 guest draws scattered records slowly: one burst, on one driver.
INSTANTIATE_TEST_SUITE_P(arm64_modes, framebuffer_vm, testing::ValuesIn(arm64_mode_cases),
                         row_name);
INSTANTIATE_TEST_SUITE_P(arm64_accepted_modes, running_server_vm,
                         testing::Values(arm64_mode_cases[0]), row_name);
#else
INSTANTIATE_TEST_SUITE_P(modes, framebuffer_vm, testing::ValuesIn(mode_cases), row_name);
INSTANTIATE_TEST_SUITE_P(accepted_modes, running_server_vm,
                         testing::Values(mode_cases[0], mode_cases[1]), row_name);
#endif

} // namespace
