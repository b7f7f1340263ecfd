// Cost per frame of preparing pictures for the canvas on one core: scaling with --fit and the two
// dithers of --dither, on a photo-like frame (smooth colour with some grain).
#include "dither.h"
#include "encode.h"
#include "fit.h"

#include <benchmark/benchmark.h>
#include <random>

namespace {

// Builds colour ramps with a little grain, the same for every call of one size because the
// generator is seeded with 1 each time. `alpha` is written as is and takes no part in the colours,
// so two calls that differ only in it give equal red, green and blue.
rgba_image photo(unsigned width, unsigned height, uint8_t alpha) {
    rgba_image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    std::mt19937 random(1);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t *p = &image.rgba[(size_t(y) * width + x) * 4];
            // One value from 0 to 8 is added to all three channels. The red and green ramps stay
            // below 240, so the highest sum is 239 + 8 = 247 and the narrowing to uint8_t cannot
            // wrap.
            const unsigned grain = random() % 9;
            p[0] = uint8_t(x * 240 / width + grain), p[1] = uint8_t(y * 240 / height + grain);
            p[2] = uint8_t((x + y) * 120 / (width + height) + grain), p[3] = alpha;
        }
    return image;
}

void fit(benchmark::State &state, unsigned from_w, unsigned from_h, uint8_t alpha) {
    const rgba_image frame = photo(from_w, from_h, alpha);
    const picture_size size = fitted_size(from_w, from_h, {1280, 720});
    for (auto _ : state) {
        // The result is created and destroyed within the iteration, so its memory management is
        // timed along with the scaling; fit_rgb writes into one buffer it keeps.
        auto out = scale_image(frame, size);
        benchmark::DoNotOptimize(out->rgba.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The pointer's type picks the overload of the dither that takes a whole image, where video_frame
// calls `dither::ordered` on raw bytes.
void dither_frame(benchmark::State &state, void (*dither)(rgba_image &, int), int type) {
    const rgba_image frame = photo(1280, 720, 255);
    rgba_image work = frame;
    for (auto _ : state) {
        state.PauseTiming();
        // The dither overwrites `work`, so each pass needs the undithered pixels back, or it would
        // measure a picture already dithered. The copy is kept out of the timing.
        work.rgba = frame.rgba;
        state.ResumeTiming();
        dither(work, type);
        benchmark::DoNotOptimize(work.rgba.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// A frame of raw rgb24 video as --video reads it, scaled to 1280x720.
void fit_rgb(benchmark::State &state, unsigned from_w, unsigned from_h) {
    const rgba_image picture = photo(from_w, from_h, 255);
    std::vector<uint8_t> frame, out(size_t(1280) * 720 * 3);
    // Drops every fourth byte, the alpha, to leave packed RGB: bytes 0, 1, 2 stay, 3 goes, 4
    // stays.
    for (size_t i = 0; i < picture.rgba.size(); ++i)
        if (i % 4 != 3) frame.push_back(picture.rgba[i]);
    for (auto _ : state) {
        scale_pixels(frame.data(), {from_w, from_h}, 3, out.data(), {1280, 720});
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// What --fit 1280x720 --type 4 --dither costs a moving picture per frame before the socket:
// scaling an rgb24 frame, the ordered dither, and the delta against the frame before, whose
// grain differs everywhere (so roughly every pixel whose dithered level moved is sent).
void video_frame(benchmark::State &state, unsigned from_w, unsigned from_h) {
    std::vector<std::vector<uint8_t>> frames;
    // Here alpha only tells the two frames apart, since its byte is dropped below. 255 is odd and
    // adds 1 to the colour bytes whose RGBA index divides by 7; 254 is even and adds nothing. In
    // each seven pixels, indices 0, 14 and 21 change, while 7 is an alpha byte.
    for (uint8_t alpha : {255, 254}) {
        const rgba_image picture = photo(from_w, from_h, alpha);
        std::vector<uint8_t> &frame = frames.emplace_back();
        for (size_t i = 0; i < picture.rgba.size(); ++i)
            if (i % 4 != 3) frame.push_back(uint8_t(picture.rgba[i] + alpha % 2 * (i % 7 == 0)));
    }
    std::vector<uint8_t> out(size_t(1280) * 720 * 3);
    // Lives across iterations, because each delta needs the frame encoded before it.
    frame_encoder encoder(1280, 720, 0, 0, 4);
    size_t sent = 0;
    wire::datagram_builder datagrams([&](std::span<const uint8_t> d) { sent += d.size(); });
    size_t i = 0;
    for (auto _ : state) {
        // Alternates the two frames; repeating one would leave the delta nothing to find.
        const std::vector<uint8_t> &frame = frames[i++ % 2];
        // Even at full size the frame is copied, as the dither works in place on `out` and must
        // not alter the source frames.
        if (from_w == 1280 && from_h == 720)
            std::copy(frame.begin(), frame.end(), out.begin());
        else
            scale_pixels(frame.data(), {from_w, from_h}, 3, out.data(), {1280, 720});
        dither::ordered(out.data(), 1280, 720, 3, 4);
        encoder.encode({1280, 720, 3, out.data()}, false, datagrams);
        datagrams.flush();
    }
    benchmark::DoNotOptimize(sent);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK_CAPTURE(fit_rgb, 3840x2160, 3840, 2160)
    ->Name("picture/fit/3840x2160/rgb24")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fit_rgb, 1920x1080, 1920, 1080)
    ->Name("picture/fit/1920x1080/rgb24")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(video_frame, 3840x2160, 3840, 2160)
    ->Name("picture/video-frame/3840x2160/fit+ordered+delta")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(video_frame, 1920x1080, 1920, 1080)
    ->Name("picture/video-frame/1920x1080/fit+ordered+delta")
    ->Unit(benchmark::kMillisecond);
// Takes the copy branch of video_frame, so this case shows the cost without scaling.
BENCHMARK_CAPTURE(video_frame, 1280x720, 1280, 720)
    ->Name("picture/video-frame/1280x720/ordered+delta")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fit, 3840x2160_opaque, 3840, 2160, 255)
    ->Name("picture/fit/3840x2160/opaque")
    ->Unit(benchmark::kMillisecond);
// Differs from the opaque case in alpha alone, so the gap between the two is the price of
// translucency.
BENCHMARK_CAPTURE(fit, 3840x2160_translucent, 3840, 2160, 200)
    ->Name("picture/fit/3840x2160/translucent")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fit, 1920x1080_opaque, 1920, 1080, 255)
    ->Name("picture/fit/1920x1080/opaque")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fit, 640x360_opaque, 640, 360, 255)
    ->Name("picture/fit/640x360/opaque")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dither_frame, diffuse_type4, dither::diffuse, 4)
    ->Name("picture/diffuse/1280x720/type4")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dither_frame, diffuse_type5, dither::diffuse, 5)
    ->Name("picture/diffuse/1280x720/type5")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dither_frame, ordered_type4, dither::ordered, 4)
    ->Name("picture/ordered/1280x720/type4")
    ->Unit(benchmark::kMillisecond);

} // namespace
