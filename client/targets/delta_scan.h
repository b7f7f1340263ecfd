// The first step of encoding a row of a frame: which of its pixels go out, and with what value.
// In SIMD where the processor has it (Highway, the instruction set chosen at run time: SSSE3,
// SSE4, AVX2 or AVX-512 on amd64, NEON on arm64); scan_row_scalar is the plain loop it is
// tested and fuzzed against, entry for entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A pixel's value is its red, green, blue and alpha bytes as one number, red in the low byte
// (alpha 255 for a row of 3 channels), kept as a forced type keeps it: (value & keep) | set.
struct delta_rule {
    unsigned channels; // 3 or 4
    bool whole;        // every pixel goes out, changed or not
    bool forced;       // a forced type: `keep` and `set` apply, and values of alpha 0 stay back
    uint32_t keep, set;
};

// Room scan_row may write past the last entry it reports, in `columns` and in `values`.
constexpr size_t delta_scan_slack = 16;

// Writes the columns of [first, end) of the row of pixels at `in` that go out, in order, into
// `columns`, and their values into `values`; returns how many. A pixel goes out when its value
// differs from last[column] (any, with `whole`), unless its alpha is 0 (and, forced, unless its
// value's alpha is 0). `last` holds a value for every column of the row.
size_t scan_row(const uint8_t *in, const uint32_t *last, unsigned first, unsigned end,
                const delta_rule &rule, unsigned *columns, uint32_t *values);

// The same, a pixel at a time.
size_t scan_row_scalar(const uint8_t *in, const uint32_t *last, unsigned first, unsigned end,
                       const delta_rule &rule, unsigned *columns, uint32_t *values);

// The name of the instruction set scan_row uses now, such as "AVX2" or "NEON".
const char *delta_scan_target();

// Every instruction set scan_row is built for that this processor has, as Highway's target bits:
// for tests, which choose one with hwy::SetSupportedTargetsForTest.
std::vector<int64_t> delta_scan_targets();
