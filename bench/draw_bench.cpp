// Draw cost of the record walk and pixel writer on a 1920x1080 memory framebuffer, per record
// type, depth, opacity and order, beside the memory floor: a memcpy of the whole frame. Each row
// is drawn twice: by the server's walk (runs a vector at a time, draw/...) and by the scalar
// walk, one record at a time through the pixel writer (scalar/...).
#include "datagram.h"
#include "memory_screen.h"
#include "wire.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <random>

namespace {

constexpr unsigned width = 1920, height = 1080;

std::vector<wire::pixel> full_screen(int type, bool blended, bool scattered) {
    std::vector<wire::pixel> pixels;
    pixels.reserve(size_t(width) * height);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            wire::pixel p{uint16_t(x), uint16_t(y),    uint8_t(x),
                          uint8_t(y),  uint8_t(x + y), uint8_t(blended ? 128 : 255)};
            pixels.push_back(wire::quantise(type, p));
        }
    if (scattered) std::shuffle(pixels.begin(), pixels.end(), std::mt19937(42));
    return pixels;
}

void draw(benchmark::State &state, int type, unsigned bpp, bool blended, bool scattered,
          void (*walk)(const uint8_t *, size_t)) {
    memory_screen screen(width, height, bpp);
    const auto datagrams = wire::encode(full_screen(type, blended, scattered), type);
    for (auto _ : state)
        for (const auto &d : datagrams)
            walk(d.data(), d.size());
    benchmark::DoNotOptimize(screen.memory().data());
    state.SetItemsProcessed(int64_t(state.iterations()) * width * height);
}

// The floor: the whole frame stored by one memcpy from a frame of the same size.
void copy_floor(benchmark::State &state, unsigned bpp) {
    memory_screen screen(width, height, bpp);
    std::vector<uint8_t> source(screen.memory().size(), 0x5A);
    for (auto _ : state) {
        memcpy(screen.memory().data(), source.data(), source.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * width * height);
}

[[maybe_unused]] const bool registered = [] {
    for (unsigned bpp : {32u, 24u}) {
        benchmark::RegisterBenchmark(("draw/floor/" + std::to_string(bpp)).c_str(), copy_floor, bpp)
            ->Unit(benchmark::kMillisecond);
        for (int type = 0; type < 6; ++type)
            for (bool blended : {false, true}) {
                if ((blended && !wire::has_alpha(type)) || (!blended && type == 5))
                    continue; // types without alpha are opaque; type 5 always blends
                for (bool scattered : {false, true}) {
                    const std::string row = "/type" + std::to_string(type) + "/" +
                                            std::to_string(bpp) + "/" +
                                            (blended ? "blended" : "opaque") + "/" +
                                            (scattered ? "scattered" : "screen-order");
                    benchmark::RegisterBenchmark(("draw" + row).c_str(), draw, type, bpp, blended,
                                                 scattered, draw_datagram)
                        ->Unit(benchmark::kMillisecond);
                    benchmark::RegisterBenchmark(("scalar" + row).c_str(), draw, type, bpp, blended,
                                                 scattered, draw_datagram_scalar)
                        ->Unit(benchmark::kMillisecond);
                }
            }
    }
    return true;
}();

} // namespace
