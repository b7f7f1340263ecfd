// A wall of two VM canvases side by side, with a bezel between them: fbcanvas-send --wall paints
// one test card across both, and each screen must show exactly its own part of it.
#include "machine.h"
#include "run_process.h"
#include "test_files.h"
#include "until_exact.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The test card of fbcanvas-send, from its description: eight bars over the top three quarters,
// bar i from x = i * width / 8, and below them a grey ramp of x * 255 / (width - 1).
std::array<uint8_t, 3> card_pixel(unsigned x, unsigned y, unsigned width, unsigned height) {
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    if (y < height * 3 / 4) {
        unsigned bar = 0;
        while (bar < 7 && x * 8 >= (bar + 1) * width) // x >= (bar + 1) * width / 8, exactly
            ++bar;
        return {bars[bar][0], bars[bar][1], bars[bar][2]};
    }
    uint8_t grey = uint8_t(x * 255 / (width - 1));
    return {grey, grey, grey};
}

constexpr unsigned screen_width = 640, screen_height = 480, bezel = 20;
constexpr unsigned card_width = 2 * screen_width + bezel;

TEST(vm_wall, two_canvases_side_by_side_each_show_exactly_their_tile) {
    vm::machine screens[2];
    for (vm::machine &m : screens) {
        vm::boot_options options;
        options.image_dir = FBCANVAS_VM_IMAGE;
        options.mode = {"bochs", "bochs", screen_width, screen_height, 32, nullptr};
        std::string error;
        ASSERT_TRUE(m.start(options, error)) << error;
    }
    for (vm::machine &m : screens)
        ASSERT_TRUE(m.wait_for(
            [&](const std::string &) { return m.serial_lines("stdout: ").size() >= 3; }, 90000))
            << m.serial();
    for (vm::machine &m : screens)
        ASSERT_EQ(m.serial_lines("stdout: ").at(1), "Screen info 640x480, 32bpp") << m.serial();

    const std::string file = test_file("vm_wall.txt");
    FILE *f = fopen(file.c_str(), "w");
    fprintf(f, "# two screens, a bezel of %u pixels between them\n", bezel);
    fprintf(f, "127.0.0.1 %u 0 0 %u %u\n", screens[0].port(), screen_width, screen_height);
    fprintf(f, "127.0.0.1 %u %u 0 %u %u\n", screens[1].port(), screen_width + bezel, screen_width,
            screen_height);
    fclose(f);

    // Datagrams lost on the way into a guest are sent again, until both screens are exact. A
    // send or a screenshot that fails (a loaded machine) is tried again within the deadline; its
    // reason is reported only when the screens never became exact.
    std::string send_failure, look_failure;
    auto paint = [&] {
        process_outcome sent =
            run_process({FBCANVAS_SEND, "--wall", file, "--quiet", "--test-card",
                         std::to_string(card_width) + "x" + std::to_string(screen_height)});
        send_failure = sent.status == 0 ? "" : "; the last send failed: " + sent.err;
    };
    auto look = [&]() -> std::optional<comparison> {
        comparison both;
        for (int i = 0; i < 2; ++i) {
            const std::string side = i == 0 ? "left" : "right";
            std::string error;
            auto shown = screens[i].screenshot(error);
            if (!shown || shown->width != screen_width || shown->height != screen_height) {
                look_failure = ": the " + side + " screen's screenshot " +
                               (shown ? "is " + std::to_string(shown->width) + "x" +
                                            std::to_string(shown->height)
                                      : "failed: " + error);
                return std::nullopt;
            }
            mkdir(FBCANVAS_VM_WORK, 0755);
            vm::write_png(*shown, std::string(FBCANVAS_VM_WORK) + "/wall_" + side + ".png");
            // The right screen shows the card from just past the bezel.
            const unsigned left = i == 0 ? 0 : screen_width + bezel;
            comparison c = compare({shown->width, shown->height, shown->rgb.data()},
                                   [&](unsigned x, unsigned y) {
                                       return card_pixel(left + x, y, card_width, screen_height);
                                   });
            if (both.wrong == 0 && c.wrong > 0)
                both.first = "on the " + side + " screen " + c.first;
            both.wrong += c.wrong;
        }
        return both;
    };
    resend_outcome outcome = send_until_exact(paint, look);
    EXPECT_TRUE(outcome.exact()) << outcome.describe()
                                 << (outcome.error.empty() ? "" : look_failure) << send_failure;
    for (vm::machine &m : screens) {
        EXPECT_TRUE(m.running());
        m.stop();
    }
}

} // namespace
