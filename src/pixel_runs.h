// The record walk in SIMD: records are looked at a vector at a time, and where a vector's
// records are consecutive pixels of one line, wholly visible, they are decoded, blended and
// stored together; every other record goes through the scalar pixel writer. The framebuffer
// ends byte for byte as the scalar walk leaves it. The instruction set is chosen at run time
// (Highway): SSSE3, SSE4, AVX2 or AVX-512 on amd64, NEON on arm64.
#pragma once

#include "screenbuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Draws the records of the datagram in bytes 0 to len-1 (len > 2) onto `f`.
void draw_runs(const frame &f, const uint8_t *datagram, size_t len);

// The name of the instruction set draw_runs uses now, such as "AVX2" or "NEON".
const char *pixel_runs_target();

// Every instruction set draw_runs is built for that this CPU has, as Highway's target bits, the
// best first: for tests and benchmarks, which choose one with pixel_runs_choose.
std::vector<int64_t> pixel_runs_targets();

// Makes draw_runs use `target`, one of pixel_runs_targets(), or again the best (0). False, and
// nothing changed, for a target that is not among them.
bool pixel_runs_choose(int64_t target);
