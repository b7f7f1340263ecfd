// fbcanvas-send's pipeline, CPU per datagram: a 1280x720 still through the frame loop, the
// encoder and the batched transport to loopback sockets that nobody reads, on one canvas and on
// a wall of two canvases side by side.
#include "batched_send.h"
#include "local_ports.h"
#include "scheduler.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

rgba_image pattern(unsigned width, unsigned height) {
    rgba_image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t *p = &image.rgba[(size_t(y) * width + x) * 4];
            p[0] = uint8_t(x * 7 + y), p[1] = uint8_t(y * 3 + x / 5), p[2] = uint8_t(x ^ y);
            p[3] = 255;
        }
    return image;
}

void pipeline(benchmark::State &state, unsigned canvases) {
    const unsigned width = 1280, height = 720;
    std::vector<loopback_socket> sinks;
    std::vector<wall_tile> tiles;
    for (unsigned i = 0; i < canvases; ++i) {
        sinks.push_back(bind_loopback());
        const long w = width / canvases;
        tiles.push_back(
            {"127.0.0.1", std::to_string(sinks.back().port), w * i, 0, w, height, int(i + 1)});
    }
    const std::string wall = canvases > 1 ? "wall.txt" : "";
    if (canvases == 1) tiles[0] = lone_canvas("127.0.0.1", tiles[0].port);
    // The bursts fbcanvas-send gives a still: one batched send on one canvas, the bound of
    // --help on a wall.
    const double burst = canvases == 1 ? double(batched::max_datagrams) : pacer::default_burst;
    canvas_set set = make_canvas_set(tiles, wall, {0, 0, -1, 1e7, burst});
    auto links = connect_canvases(tiles, wall);
    if (!links) {
        state.SkipWithError(links.failed().message.c_str());
        return;
    }
    udp_transport net(std::move(*links));
    reporter quiet;
    const rgba_image picture = pattern(width, height);
    for (auto _ : state) {
        auto source = still_source(picture, false);
        const play_result r = play(*source, set, net, real_clock(), quiet, {0});
        if (r.failed) state.SkipWithError(r.failed->message.c_str());
    }
    state.SetItemsProcessed(int64_t(net.datagrams));
    state.counters["datagrams/send"] = double(net.datagrams) / double(net.send_calls);
    for (loopback_socket &s : sinks)
        close(s.fd);
}

BENCHMARK_CAPTURE(pipeline, lone_canvas, 1u)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pipeline, wall_of_two, 2u)->Unit(benchmark::kMillisecond);

} // namespace
