// fbcanvas-send as a real client of moving pictures: ffmpeg writes a clip as raw video to the
// sender's standard input, the sender plays it over loopback UDP to the server's own receive
// loop on a memory framebuffer, and the screen ends on the clip's last frame, which the test
// has ffmpeg decode once more on its own.
#include "datagram.h"
#include "local_ports.h"
#include "loopback_server.h"
#include "receive_once.h"
#include "run_process.h"
#include "test_files.h"
#include "until_exact.h"

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr unsigned width = 160, height = 120, frames = 50;
const std::string source = "testsrc=size=160x120:rate=25";

std::string ffmpeg_clip(const std::string &output) {
    return std::string(FFMPEG) + " -loglevel error -nostdin -f lavfi -i " + source + " -frames:v " +
           std::to_string(frames) + " -f rawvideo -pix_fmt rgb24 " + output;
}

TEST(moving_client, an_ffmpeg_clip_on_standard_input_ends_on_its_last_frame_exactly) {
    ASSERT_NE(std::string(FFMPEG), "") << "ffmpeg is not installed (tools/install-deps test)";
    const std::string clip_path = test_file("testsrc.rgb");
    process_outcome decoded = run_process({"/bin/sh", "-c", ffmpeg_clip("-y " + clip_path)});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    std::ifstream in(clip_path, std::ios::binary);
    std::vector<uint8_t> clip((std::istreambuf_iterator<char>(in)), {});
    const size_t frame_bytes = size_t(width) * height * 3;
    ASSERT_EQ(clip.size(), frame_bytes * frames);
    const uint8_t *last = clip.data() + frame_bytes * (frames - 1);
    ASSERT_NE(memcmp(last, clip.data(), frame_bytes), 0) << "the clip moves";

    loopback_server server;
    // At (50, 60), so that the clip's edges are checked against a screen that stays black.
    const std::string play = ffmpeg_clip("-") + " | " + FBCANVAS_SEND +
                             " --host 127.0.0.1 --port " + std::to_string(server.port) +
                             " --at 50,60 --video 160x120";
    process_outcome sent;
    auto look = [&]() -> std::optional<comparison> {
        return server.compare_with(last, 3, 50, 60, width, height);
    };
    // A loaded loopback may drop datagrams: the whole clip is played again until exact.
    resend_outcome outcome = send_until_exact(
        [&] {
            sent = run_process({"/bin/sh", "-c", play}, "/dev/null", 120000);
        },
        look, 120s, 100ms, 2);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(outcome.exact()) << outcome.describe() << "\n" << sent.err;
    EXPECT_TRUE(std::regex_search(sent.err, std::regex("\\d+ frames? shown, \\d+ skipped")))
        << sent.err;
    EXPECT_TRUE(server.screen.guards_intact());
}

} // namespace
