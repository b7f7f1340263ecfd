// What a film costs fbcanvas-send per frame: a 1080p H.264 clip decoded by FFmpeg's libraries,
// converted to RGBA, fitted to 1280x720 (in linear light, or in gamma space by libswscale alone)
// and turned into the delta against the frame before, datagrams built.
#include "encode.h"
#include "media.h"
#include "wire.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Made once by the ffmpeg command line: 2 s of a moving test pattern with grain, at 30 fps and
// 6 Mbit/s, as web video of 1080p is.
std::string h264_clip() {
    static const std::string path = [] {
        const std::string p = "/tmp/fbcanvas_bench_1080p_" + std::to_string(getpid()) + ".mp4";
        const std::string make =
            "ffmpeg -loglevel error -nostdin -y -f lavfi -i "
            "testsrc2=size=1920x1080:rate=30,noise=alls=4:allf=t -t 2 -c:v libx264 -preset fast "
            "-b:v 6M -maxrate 8M -bufsize 8M "
            "-pix_fmt yuv420p -threads 1 " +
            p;
        return std::system(make.c_str()) == 0 ? p : std::string();
    }();
    // Registered after `path` is made, so that it runs before `path` is destroyed.
    static const bool removed_at_exit = std::atexit([] { unlink(path.c_str()); }) == 0;
    (void)removed_at_exit;
    return path;
}

// With `threads`, as fbcanvas-send plays a film: the decoder's own threads (the sender's
// default), and libswscale's always; wall time per frame. Without, on one decoding thread. Fitted
// in linear light (the default), or with `gamma` in gamma space.
void film_frame(benchmark::State &state, bool threads, bool gamma = false) {
    const std::string clip = h264_clip();
    if (clip.empty()) {
        state.SkipWithError("ffmpeg could not make the clip (tools/install-deps test)");
        return;
    }
    media_settings s;
    s.input.path = clip;
    s.fit = picture_size{1280, 720};
    s.loop = true;
    s.every_frame = true;
    s.linear_fit = !gamma;
    if (!threads) s.decoder_threads = 1;
    result<std::unique_ptr<frame_source>> source = open_media(s, real_clock());
    if (!source) {
        state.SkipWithError(source.failed().message.c_str());
        return;
    }
    const picture_size size = (*source)->size();
    frame_encoder encoder(size.width, size.height, 0, 0, -1);
    size_t sent = 0;
    wire::datagram_builder datagrams([&](std::span<const uint8_t> d) { sent += d.size(); });
    for (auto _ : state) {
        std::optional<timed_frame> frame = (*source)->next();
        if (!frame) {
            state.SkipWithError("the clip ended");
            break;
        }
        encoder.encode(frame->view, false, datagrams);
        datagrams.flush();
    }
    benchmark::DoNotOptimize(sent);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The same clip through the ffmpeg command line with all its threads, decoded, scaled to 1280x720
// and converted to RGBA into /dev/null: the reference for the threaded film, per frame (start-up
// included).
void film_ffmpeg(benchmark::State &state) {
    const std::string clip = h264_clip();
    if (clip.empty()) {
        state.SkipWithError("ffmpeg could not make the clip (tools/install-deps test)");
        return;
    }
    // Played 5 times over, so that its start-up weighs little per frame.
    const std::string command = "ffmpeg -loglevel error -nostdin -threads 0 -stream_loop 4 -i " +
                                clip + " -vf scale=1280:720 -f rawvideo -pix_fmt rgba -y /dev/null";
    constexpr int frames = 300; // 5 times 2 s at 30 fps
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
            frames);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

} // namespace

BENCHMARK_CAPTURE(film_frame, one_thread, false)
    ->Name("picture/film/1920x1080/h264_fit_1280x720")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(film_frame, threads, true)
    ->Name("video/film/1920x1080/threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(film_frame, threads_gamma, true, true)
    ->Name("video/film/1920x1080/threads-gamma")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(film_ffmpeg)
    ->Name("video/film/1920x1080/ffmpeg-threads-0")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
