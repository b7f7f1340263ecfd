// Records of the two opaque packed types that most frames are made of (2 and 4), written a vector
// of pixels at a time (Highway, the instruction set chosen at run time: SSSE3, SSE4, AVX2 or
// AVX-512 on amd64, NEON on arm64). Byte for byte what wire::put_record writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Entries put_record_run may read past `limit`, in `columns` and in `values`.
constexpr size_t record_run_reach = 16;

// Writes from `out` on the records of `type` (2 or 4) for the pixels (at_x + columns[i], y) of
// values[i] (red in the low byte, alpha in the high one), for as many of the first `limit`
// entries, from the first on, as have `type` for their cheapest type (wire::cheapest_type);
// returns how many. May write up to wire::record_run_slack bytes past those records. Returns 0
// where the processor has no vectors: the caller writes the records one by one.
size_t put_record_run(int type, const unsigned *columns, const uint32_t *values, size_t limit,
                      unsigned at_x, unsigned y, uint8_t *out);

// The name of the instruction set put_record_run uses now, such as "AVX2" or "NEON".
const char *record_run_target();

// Every instruction set put_record_run is built for that this processor has, as Highway's target
// bits: for tests, which choose one with hwy::SetSupportedTargetsForTest.
std::vector<int64_t> record_run_targets();
