// A moving picture on a real console: fbcanvas-send plays a short raw clip to the server in the
// fbcanvas VM (bochs DRM, 32 bpp), and a screenshot shows the clip's last frame exactly.
#include "machine.h"
#include "run_process.h"
#include "until_exact.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

constexpr unsigned clip_width = 96, clip_height = 64, frames = 20, at_x = 200, at_y = 150;

// A bar that sweeps down over a gradient, and a frame counter in the top left corner.
std::array<uint8_t, 3> clip_pixel(unsigned f, unsigned x, unsigned y) {
    if (y >= f * 3 && y < f * 3 + 5) return {255, 255, uint8_t(f * 12)};
    if (x < 8 && y < 8) return {uint8_t(f * 13), 0, 200};
    return {uint8_t(x * 2), uint8_t(y * 4), uint8_t((x + y) / 2)};
}

void write_bytes(const std::string &path, const std::string &header,
                 const std::vector<uint8_t> &content) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(header.data(), 1, header.size(), f);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

std::vector<uint8_t> frame_bytes(unsigned f) {
    std::vector<uint8_t> rgb;
    for (unsigned y = 0; y < clip_height; ++y)
        for (unsigned x = 0; x < clip_width; ++x) {
            auto c = clip_pixel(f, x, y);
            rgb.insert(rgb.end(), c.begin(), c.end());
        }
    return rgb;
}

TEST(console_video, a_clip_played_to_the_console_ends_on_its_last_frame) {
    vm::machine machine;
    vm::boot_options options;
    options.image_dir = FBCANVAS_VM_IMAGE;
    options.mode = {"bochs", "bochs", 640, 480, 32, nullptr};
    std::string error;
    ASSERT_TRUE(machine.start(options, error)) << error;
    ASSERT_TRUE(machine.wait_for(
        [&](const std::string &) { return machine.serial_lines("stdout: ").size() >= 3; }, 90000))
        << machine.serial();

    const std::string work = FBCANVAS_VM_WORK;
    mkdir(work.c_str(), 0755);
    const std::string clip = work + "/clip.rgb", last = work + "/clip_last.ppm";
    std::vector<uint8_t> all;
    for (unsigned f = 0; f < frames; ++f) {
        auto bytes = frame_bytes(f);
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    write_bytes(clip, "", all);
    write_bytes(last, "P6\n96 64\n255\n", frame_bytes(frames - 1));

    // The emulated console draws slowly: a few thousand datagrams a second reach it whole.
    const std::vector<std::string> to_vm = {FBCANVAS_SEND,
                                            "--host",
                                            "127.0.0.1",
                                            "--port",
                                            std::to_string(machine.port()),
                                            "--rate",
                                            "2000",
                                            "--at",
                                            std::to_string(at_x) + "," + std::to_string(at_y)};
    auto sender = [&](std::vector<std::string> more) {
        std::vector<std::string> args = to_vm;
        args.insert(args.end(), more.begin(), more.end());
        return run_process(args, "/dev/null", 60000);
    };

    // The guest's network needs a moment after it comes up: the first frame as a still until it
    // shows, then the clip, then its last frame as a still again until the screen is exact.
    vm::screen_image shown;
    auto look_at = [&](unsigned f) {
        return [&, f]() -> std::optional<comparison> {
            std::string error;
            auto image = machine.screenshot(error);
            if (!image) return std::nullopt;
            shown = std::move(*image);
            if (shown.width != 640 || shown.height != 480)
                return comparison{1, "the screen is " + std::to_string(shown.width) + "x" +
                                         std::to_string(shown.height)};
            return compare(
                {shown.width, shown.height, shown.rgb.data()},
                [f](unsigned x, unsigned y) { return clip_pixel(f, x - at_x, y - at_y); },
                {at_x, at_y, clip_width, clip_height});
        };
    };
    const std::string first = work + "/clip_first.ppm";
    write_bytes(first, "P6\n96 64\n255\n", frame_bytes(0));
    resend_outcome reached = send_until_exact(
        [&] {
            sender({"--quiet", first});
        },
        look_at(0), 120s);
    ASSERT_TRUE(reached.exact()) << "the first frame never showed: " << reached.describe();

    process_outcome played;
    bool clip_sent = false;
    resend_outcome outcome = send_until_exact(
        [&] {
            if (!clip_sent) {
                played = sender({"--fps", "25", "--video", "96x64", clip});
                clip_sent = true;
            } else {
                sender({"--quiet", last});
            }
        },
        look_at(frames - 1));
    vm::write_png(shown, work + "/console_video.png");
    // 1 when the clip alone left the screen exact; more when datagrams were lost on the way.
    testing::Test::RecordProperty("sends_until_exact", outcome.sends);
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_TRUE(std::regex_search(played.err, std::regex("\\d+ frames? shown, \\d+ skipped")))
        << played.err;
    EXPECT_TRUE(outcome.exact()) << outcome.describe() << "\n" << played.err;
    EXPECT_TRUE(machine.running()) << "the VM stopped";
}

} // namespace
