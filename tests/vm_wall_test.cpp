// A wall of two VM canvases side by side, with a bezel between them: fbcanvas-send --wall paints
// one test card across both, and each screen must show exactly its own part of it.
#include "machine.h"
#include "run_process.h"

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

// Pixels of the screenshot that differ from the card's part at `left` of the virtual canvas.
size_t wrong_pixels(const vm::screen_image &shown, unsigned left, std::string &first) {
    if (shown.width != screen_width || shown.height != screen_height) {
        first =
            "a screenshot of " + std::to_string(shown.width) + "x" + std::to_string(shown.height);
        return size_t(screen_width) * screen_height;
    }
    size_t wrong = 0;
    for (unsigned y = 0; y < screen_height; ++y)
        for (unsigned x = 0; x < screen_width; ++x) {
            const uint8_t *s = shown.at(x, y);
            auto e = card_pixel(left + x, y, card_width, screen_height);
            if (s[0] == e[0] && s[1] == e[1] && s[2] == e[2]) continue;
            if (wrong++ == 0)
                first = std::to_string(x) + "," + std::to_string(y) + ": shown " +
                        std::to_string(s[0]) + "," + std::to_string(s[1]) + "," +
                        std::to_string(s[2]) + ", expected " + std::to_string(e[0]) + "," +
                        std::to_string(e[1]) + "," + std::to_string(e[2]);
        }
    return wrong;
}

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

    const std::string file = testing::TempDir() + "fbcanvas_vm_wall.txt";
    FILE *f = fopen(file.c_str(), "w");
    fprintf(f, "# two screens, a bezel of %u pixels between them\n", bezel);
    fprintf(f, "127.0.0.1 %u 0 0 %u %u\n", screens[0].port(), screen_width, screen_height);
    fprintf(f, "127.0.0.1 %u %u 0 %u %u\n", screens[1].port(), screen_width + bezel, screen_width,
            screen_height);
    fclose(f);

    // The guests' networks come up in their own time and a loaded host may drop datagrams on the
    // way: paint again until both screens are exact, or the deadline passes.
    const unsigned lefts[2] = {0, screen_width + bezel};
    size_t wrong[2] = {1, 1};
    std::string first[2];
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while ((wrong[0] || wrong[1]) && std::chrono::steady_clock::now() < deadline) {
        process_outcome sent =
            run_process({FBCANVAS_SEND, "--wall", file, "--rate", "2000", "--quiet", "--test-card",
                         std::to_string(card_width) + "x" + std::to_string(screen_height)});
        ASSERT_EQ(sent.status, 0) << sent.err;
        for (int look = 0; look < 5 && (wrong[0] || wrong[1]); ++look) {
            std::this_thread::sleep_for(300ms);
            for (int i = 0; i < 2; ++i) {
                std::string error;
                auto shown = screens[i].screenshot(error);
                ASSERT_TRUE(shown) << error;
                wrong[i] = wrong_pixels(*shown, lefts[i], first[i]);
                if (wrong[i] == 0 || std::chrono::steady_clock::now() >= deadline) {
                    mkdir(FBCANVAS_VM_WORK, 0755);
                    vm::write_png(*shown, std::string(FBCANVAS_VM_WORK) + "/wall_" +
                                              (i == 0 ? "left" : "right") + ".png");
                }
            }
        }
    }
    EXPECT_EQ(wrong[0], 0u) << "left screen, first wrong pixel at " << first[0];
    EXPECT_EQ(wrong[1], 0u) << "right screen, first wrong pixel at " << first[1];
    for (vm::machine &m : screens) {
        EXPECT_TRUE(m.running());
        m.stop();
    }
}

} // namespace
