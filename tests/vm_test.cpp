// The server on real Linux framebuffer drivers: boots the fbcanvas VM under QEMU, paints it over
// UDP from the host (an IPv4 sender reaching the server's IPv6 wildcard socket), and compares the
// screen, pixel for pixel, with what the drawing protocol's rules say it must show.
#include "machine.h"
#include "screen_model.h"
#include "wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

vm::display_mode vesa(const char *name) {
    for (const vm::display_mode &m : vm::vesa_modes)
        if (std::string(m.name) == name)
            return m;
    return {};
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
                      [](unsigned, unsigned) { return rgba{0, 0, 255, 100}; }),
                3));
    // Type 4: 3-3-2 colours, all 256 of them across the width.
    add(encoded(block(0, 200, 640, 60,
                      [&](unsigned x, unsigned y) {
                          unsigned c = (x / 2 + y) & 0xFF;
                          return rgba{u8(c & 0xE0), u8((c << 3) & 0xE0),
                                       u8((c << 6) & 0xC0), 255};
                      }),
                4));
    // Type 5: 2-2-2-2 colours at alpha 64, 128 and 192, over type 4 and over black.
    add(encoded(block(300, 240, 300, 60,
                      [&](unsigned x, unsigned y) {
                          return rgba{u8((x * 64) & 0xC0), u8((y * 64) & 0xC0),
                                       0xC0, u8(64 * (1 + x % 3))};
                      }),
                5));
    // Type 5 with a full colour, forced: the server draws only the top bits.
    add(encoded(block(600, 240, 40, 20,
                      [](unsigned, unsigned) { return rgba{255, 200, 100, 255}; }),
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
    add({{records(2, {{0xFFF, 0xFFF, 255, 255, 255, 255}, {641, 5, 255, 255, 255, 255},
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
        bytes d = records(0, {{0, 320, 255, 0, 0, 255}, {1, 320, 0, 255, 0, 255},
                              {2, 320, 0, 0, 255, 255}, {3, 320, 255, 255, 255, 255}});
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

// ---- the test ----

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
        if (sock >= 0)
            close(sock);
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
};

TEST_P(framebuffer_vm, reports_its_mode_and_draws_what_the_protocol_says) {
    const mode_case &c = GetParam();
    const size_t expected_lines = c.stdout_lines.size();
    bool started = machine.wait_for(
        [&](const std::string &log) {
            if (c.exit_status >= 0)
                return log.find("fbcanvas exit status") != std::string::npos;
            return machine.serial_lines("stdout: ").size() >= expected_lines;
        },
        90000);
    ASSERT_TRUE(started) << "serial log:\n" << machine.serial();
    EXPECT_EQ(machine.serial_lines("stdout: "), c.stdout_lines) << machine.serial();
    EXPECT_EQ(machine.serial_lines("stderr: "), c.stderr_lines) << machine.serial();
    if (c.exit_status >= 0) {
        EXPECT_EQ(machine.serial_lines("fbcanvas exit status "),
                  std::vector<std::string>{std::to_string(c.exit_status)});
        return;
    }

    const unsigned width = c.mode.width, height = c.mode.height;
    screen_model expected(width, height);

    // The guest's network needs a moment after it comes up: send a probe until it shows.
    const pixel probe{5, 470, 1, 2, 3, 255};
    bool probe_seen = false;
    for (int attempt = 0; attempt < 60 && !probe_seen; ++attempt) {
        send_datagram(records(0, {probe}));
        std::this_thread::sleep_for(200ms);
        vm::screen_image s = screenshot();
        probe_seen = s.width == width && s.height == height && s.at(5, 470)[0] == 1 &&
                     s.at(5, 470)[1] == 2 && s.at(5, 470)[2] == 3;
    }
    ASSERT_TRUE(probe_seen) << "the probe pixel never reached the screen";
    expected.draw(probe);

    // Paced, so that the datagrams arrive in order and none is lost.
    for (const send_step &step : scene()) {
        send_datagram(step.datagram);
        for (const pixel &p : step.drawn)
            expected.draw(p);
        std::this_thread::sleep_for(2ms);
    }

    // The last datagram drew (30, 320); wait until it shows, then compare every pixel.
    vm::screen_image shown;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::this_thread::sleep_for(100ms);
        shown = screenshot();
        if (shown.width == width && shown.at(30, 320)[0] == 1)
            break;
    }
    mkdir(FBCANVAS_VM_WORK, 0755);
    vm::write_png(shown, std::string(FBCANVAS_VM_WORK) + "/" + c.name + ".png");
    ASSERT_EQ(shown.width, width);
    ASSERT_EQ(shown.height, height);

    size_t wrong = 0;
    std::string first_wrong;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const uint8_t *s = shown.at(x, y), *e = &expected.rgb[(size_t(y) * width + x) * 3];
            if (s[0] == e[0] && s[1] == e[1] && s[2] == e[2])
                continue;
            if (wrong++ < 10)
                first_wrong += "\n  at " + std::to_string(x) + "," + std::to_string(y) + ": shown " +
                               std::to_string(s[0]) + "," + std::to_string(s[1]) + "," +
                               std::to_string(s[2]) + ", expected " + std::to_string(e[0]) + "," +
                               std::to_string(e[1]) + "," + std::to_string(e[2]);
        }
    EXPECT_EQ(wrong, 0u) << "pixels that differ:" << first_wrong;
    EXPECT_TRUE(machine.running()) << "the server's VM stopped";
    EXPECT_TRUE(machine.serial_lines("fbcanvas exit status").empty()) << machine.serial();
}

INSTANTIATE_TEST_SUITE_P(modes, framebuffer_vm, testing::ValuesIn(mode_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
