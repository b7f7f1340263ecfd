// A wall of two loopback canvases through the real transport: its datagrams go in batched sends,
// as one canvas's do, and each canvas gets exactly its tile.
#include "batched_send.h"
#include "capture_socket.h"
#include "datagram.h"
#include "scheduler.h"

#include <gtest/gtest.h>
#include <map>

namespace {

// True when this kernel takes a segmented send (on a socket of its own).
bool kernel_segments() {
    loopback_socket self = bind_loopback();
    // Connected to its own address, the socket is both sender and receiver, so the probe needs no
    // peer.
    connect(self.fd, self.where(), self.length);
    const std::vector<std::vector<uint8_t>> two(2, std::vector<uint8_t>(100, 1));
    bool segmenting = true;
    // Both datagrams must go out and the flag must still be true afterwards; a send that succeeds
    // with the flag cleared counts as no.
    const bool sent = batched::send_run(self.fd, two, 2, segmenting) == 2;
    close(self.fd);
    return sent && segmenting;
}

// The virtual picture: every pixel's colour tells where it is.
rgba_image pattern(unsigned width, unsigned height) {
    rgba_image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t *p = &image.rgba[(size_t(y) * width + x) * 4];
            // Blue holds the bits that red and green drop: x >> 8 in the low half, y >> 8 in the
            // high half. Pixel (700, 299) becomes 188, 43, 18. Positions stay distinct while both
            // sides are at most 4096.
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x >> 8 | (y >> 8) << 4);
            p[3] = 255;
        }
    return image;
}

// The pixels the datagrams draw, by screen position, as the server decodes them.
std::map<std::pair<unsigned, unsigned>, std::array<uint8_t, 4>>
drawn(const std::vector<std::vector<uint8_t>> &datagrams) {
    std::map<std::pair<unsigned, unsigned>, std::array<uint8_t, 4>> pixels;
    for (const auto &d : datagrams) {
        const unsigned type = d[0];
        // Only whole records are decoded; a shorter tail is passed over.
        for (size_t at = records_offset; at + record_sizes[type] <= d.size();
             at += record_sizes[type]) {
            const decoded_pixel p = decode_record(type, &d[at]);
            // A position drawn twice keeps its last colour and counts once, so the map's size is
            // the number of distinct pixels.
            pixels[{p.x, p.y}] = {p.red, p.green, p.blue, p.alpha};
        }
    }
    return pixels;
}

TEST(wall_batching, two_loopback_canvases_take_their_tiles_in_batched_sends) {
    const unsigned width = 1280, height = 300;
    const rgba_image picture = pattern(width, height);
    // Each attempt builds new sockets, canvases and transport, so counts and captures never mix
    // between attempts.
    for (int attempt = 1;; ++attempt) {
        capture_socket left, right;
        const std::vector<wall_tile> tiles = {{"127.0.0.1", left.port(), 0, 0, 640, 300, 1},
                                              {"127.0.0.1", right.port(), 640, 0, 640, 300, 2}};
        canvas_set set = make_canvas_set(tiles, "wall.txt", {0, 0, -1, 1e6, pacer::default_burst});
        auto links = connect_canvases(tiles, "wall.txt");
        ASSERT_TRUE(links) << links.failed().message;
        udp_transport net(std::move(*links));
        reporter quiet;
        auto source = still_source(picture, false);
        const play_result r = play(*source, set, net, real_clock(), quiet, {0});
        ASSERT_FALSE(r.failed) << r.failed->message;
        left.stop(), right.stop();

        const size_t sent = set.canvases[0]->sent.datagrams + set.canvases[1]->sent.datagrams;
        ASSERT_EQ(net.datagrams, sent);
        // The fifth attempt goes on to the checks even when datagrams are missing, so lasting loss
        // fails there instead of looping forever.
        if (left.datagrams().size() + right.datagrams().size() < sent && attempt < 5)
            continue; // a loaded machine dropped some on the way: send again
        size_t wrong = 0;
        std::string first;
        for (size_t t = 0; t < 2; ++t) {
            const auto pixels = drawn(t == 0 ? left.datagrams() : right.datagrams());
            EXPECT_EQ(pixels.size(), size_t(640) * 300) << "canvas " << t;
            for (const auto &[at, colour] : pixels) {
                // Records carry positions within their own canvas: x = 10 on the right one is
                // column 650 of the picture.
                const unsigned x = at.first + (t == 0 ? 0 : 640), y = at.second;
                const uint8_t *p = &picture.rgba[(size_t(y) * width + x) * 4];
                // The column limit matters for the left canvas: a pixel at 650 could match the
                // picture's colour there and still lie outside the tile.
                if (at.first >= 640 || y >= height ||
                    colour != std::array<uint8_t, 4>{p[0], p[1], p[2], 255}) {
                    if (wrong++ == 0)
                        first = "canvas " + std::to_string(t) + " pixel " +
                                std::to_string(at.first) + "," + std::to_string(y);
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << "first wrong: " << first;
        // Asked only after the pixel checks, so a kernel without segmented sends skips just the
        // batching ratio.
        if (!kernel_segments()) GTEST_SKIP() << "this kernel does not take segmented sends";
        // An average over both canvases: 2000 datagrams may take at most 100 calls.
        EXPECT_GE(double(net.datagrams) / double(net.send_calls), 20.0)
            << net.datagrams << " datagrams in " << net.send_calls << " send calls";
        return;
    }
}

} // namespace
