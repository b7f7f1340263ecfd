// The record writer of record_runs.h, compiled once per instruction set (Highway's foreach_target
// includes this file again for each). A vector of entries is loaded, each one's cheapest type
// found, and when they lead with the type asked for, all its records are built and stored at
// once; the count of those that do tells how far the run goes.
#ifndef HWY_DISABLED_TARGETS
// 16-byte blocks stored at a fixed stride need a vector size known when compiling: arm64 runs
// NEON.
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "wire/record_runs.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "wire/record_runs.h"

#include "simd_targets.h"
#include "wire/wire.h"

HWY_BEFORE_NAMESPACE();
namespace record_runs {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR
using D8 = hn::CappedTag<uint8_t, 64>;
using D32 = hn::Repartition<uint32_t, D8>;
using V32 = hn::Vec<D32>;
constexpr size_t lanes = hn::MaxLanes(D32());
static_assert(lanes <= record_run_reach);
static_assert(lanes * 6 + 4 <= wire::record_run_slack);

constexpr uint8_t Z = 0x80; // a shuffle index that gives a zero byte
// Two lanes of 8 bytes, each 3 bytes of coordinates then 3 of colour in its two halves, to the
// 12 bytes of their two records.
alignas(16) constexpr uint8_t six_of_eight[16] = {0,  1,  2,  4,  5, 6, 8, 9,
                                                  10, 12, 13, 14, Z, Z, Z, Z};

// Stores the records of 6 bytes in `low` and `high` (two to a 16-byte block: the first two of
// each four in `low`, the others in `high`) at out, in order, 16 bytes a store: each store's last
// 4 bytes are overwritten by the next one, and the last one's lie past the records.
template <class D>
HWY_INLINE void store_records_of_6(D d, hn::Vec<D> low, hn::Vec<D> high, uint8_t *out) {
    if constexpr (hn::MaxLanes(D()) <= 16) {
        const hn::Vec<D> index = hn::LoadDup128(d, six_of_eight);
        hn::StoreU(hn::TableLookupBytesOr0(low, index), d, out);
        hn::StoreU(hn::TableLookupBytesOr0(high, index), d, out + 12);
    } else {
        const hn::Half<D> dh;
        store_records_of_6(dh, hn::LowerHalf(dh, low), hn::LowerHalf(dh, high), out);
        store_records_of_6(dh, hn::UpperHalf(dh, low), hn::UpperHalf(dh, high),
                           out + 24 * (hn::MaxLanes(dh) / 16));
    }
}
#endif

template <int type>
HWY_NOINLINE size_t put_run(const unsigned *columns, const uint32_t *values, size_t limit,
                            unsigned at_x, unsigned y, uint8_t *out) {
    size_t done = 0;
#if HWY_TARGET != HWY_SCALAR
    const D8 d8;
    const D32 d32;
    if (y > wire::max_packed_coordinate) return 0;
    const V32 zero = hn::Zero(d32), alpha = hn::Set(d32, 0xFF000000u);
    const V32 y_bits = hn::Set(d32, (y & 0x0F) << 8 | (y >> 4) << 16);
    while (done < limit) {
        const V32 x = hn::Add(hn::LoadU(d32, columns + done), hn::Set(d32, at_x));
        const V32 value = hn::LoadU(d32, values + done);
        // The cheapest type, as wire::cheapest_type finds it: packed coordinates, opaque, and
        // a colour of 3-3-2 bits for type 4, of more for type 2.
        const auto packed =
            hn::Eq(hn::And(x, hn::Set(d32, ~uint32_t(wire::max_packed_coordinate))), zero);
        const auto opaque = hn::Eq(hn::And(value, alpha), alpha);
        const auto bits_332 = hn::Eq(hn::And(value, hn::Set(d32, 0x3F1F1Fu)), zero);
        const auto of_type =
            hn::And(hn::And(packed, opaque), type == 4 ? bits_332 : hn::Not(bits_332));
        const auto taken = hn::And(of_type, hn::FirstN(d32, limit - done));
        const intptr_t first_not = hn::FindFirstTrue(d32, hn::Not(taken));
        const size_t count = first_not < 0 ? lanes : size_t(first_not);
        if (count == 0) break;
        // x's low byte, then its high 4 bits over y's low 4, then y's high 8.
        const V32 coordinates = hn::Or(hn::Or(hn::And(x, hn::Set(d32, 0xFFu)),
                                              hn::ShiftLeft<4>(hn::And(x, hn::Set(d32, 0xF00u)))),
                                       y_bits);
        uint8_t *at = out + done * wire::record_size[type];
        if constexpr (type == 4) { // red's top 3 bits, green's top 3, blue's top 2
            const V32 colour =
                hn::Or(hn::Or(hn::And(value, hn::Set(d32, 0xE0u)),
                              hn::And(hn::ShiftRight<11>(value), hn::Set(d32, 0x1Cu))),
                       hn::And(hn::ShiftRight<22>(value), hn::Set(d32, 0x03u)));
            hn::StoreU(hn::BitCast(d8, hn::Or(coordinates, hn::ShiftLeft<24>(colour))), d8, at);
        } else {
            const V32 colour = hn::And(value, hn::Set(d32, 0xFFFFFFu));
            store_records_of_6(d8, hn::BitCast(d8, hn::InterleaveLower(d32, coordinates, colour)),
                               hn::BitCast(d8, hn::InterleaveUpper(d32, coordinates, colour)), at);
        }
        done += count;
        if (count < lanes) break;
    }
#else
    (void)columns, (void)values, (void)limit, (void)at_x, (void)y, (void)out;
#endif
    return done;
}

size_t put_here(int type, const unsigned *columns, const uint32_t *values, size_t limit,
                unsigned at_x, unsigned y, uint8_t *out) {
    return type == 4 ? put_run<4>(columns, values, limit, at_x, y, out)
                     : put_run<2>(columns, values, limit, at_x, y, out);
}

const char *target_here() {
    return hwy::TargetName(HWY_TARGET);
}

} // namespace HWY_NAMESPACE
} // namespace record_runs
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
// Dispatched from within the namespace: with one instruction set alone (arm64's NEON), Highway
// names the function by its namespace.
namespace record_runs {
HWY_EXPORT(put_here);
HWY_EXPORT(target_here);
size_t dispatch(int type, const unsigned *columns, const uint32_t *values, size_t limit,
                unsigned at_x, unsigned y, uint8_t *out) {
    return HWY_DYNAMIC_DISPATCH(put_here)(type, columns, values, limit, at_x, y, out);
}
const char *target() {
    return HWY_DYNAMIC_DISPATCH(target_here)();
}
} // namespace record_runs

size_t put_record_run(int type, const unsigned *columns, const uint32_t *values, size_t limit,
                      unsigned at_x, unsigned y, uint8_t *out) {
    return record_runs::dispatch(type, columns, values, limit, at_x, y, out);
}

const char *record_run_target() {
    return record_runs::target();
}

std::vector<int64_t> record_run_targets() {
    return simd_targets_of(HWY_TARGETS);
}
#endif
