// Cost per frame of preparing pictures for the canvas on one core: scaling with --fit and the two
// dithers of --dither, on a photo-like frame (smooth colour with some grain).
#include "dither.h"
#include "fit.h"

#include <benchmark/benchmark.h>
#include <random>

namespace {

rgba_image photo(unsigned width, unsigned height, uint8_t alpha) {
    rgba_image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    std::mt19937 random(1);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t *p = &image.rgba[(size_t(y) * width + x) * 4];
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
        auto out = scale_image(frame, size);
        benchmark::DoNotOptimize(out->rgba.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void dither_frame(benchmark::State &state, void (*dither)(rgba_image &, int), int type) {
    const rgba_image frame = photo(1280, 720, 255);
    rgba_image work = frame;
    for (auto _ : state) {
        state.PauseTiming();
        work.rgba = frame.rgba;
        state.ResumeTiming();
        dither(work, type);
        benchmark::DoNotOptimize(work.rgba.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK_CAPTURE(fit, 3840x2160_opaque, 3840, 2160, 255)
    ->Name("picture/fit/3840x2160/opaque")
    ->Unit(benchmark::kMillisecond);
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
