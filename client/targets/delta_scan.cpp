// The row scan of delta_scan.h, compiled once per instruction set (Highway's foreach_target
// includes this file again for each). A vector of 16 pixels with AVX-512 (8 with AVX2, 4 where
// vectors are 128 bits) is loaded, turned into values, compared with what was sent, and the
// columns and values that go out are packed to the front (Compress) and stored, without a branch
// per pixel.
#ifndef HWY_DISABLED_TARGETS
// 16-byte blocks at a fixed stride need a vector size known when compiling: arm64 runs NEON.
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "targets/delta_scan.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "targets/delta_scan.h"

#include "simd_targets.h"

// The plain loop, once, before the first instruction set's pass.
#ifndef FBCANVAS_DELTA_SCAN_SCALAR
#define FBCANVAS_DELTA_SCAN_SCALAR
namespace delta_scan {

template <unsigned channels, bool whole, bool forced>
size_t scalar(const uint8_t *in, const uint32_t *last, unsigned first, unsigned end, uint32_t keep,
              uint32_t set, unsigned *columns, uint32_t *values) {
    size_t n = 0;
    for (unsigned column = first; column < end; ++column) {
        const uint8_t *p = in + size_t(column) * channels;
        const uint32_t original = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                  uint32_t(channels == 4 ? p[3] : 255) << 24;
        const uint32_t value = forced ? (original & keep) | set : original;
        bool send = whole || value != last[column];
        if (channels == 4) send = send && (original >> 24) != 0;
        if (forced) send = send && (value >> 24) != 0;
        columns[n] = column;
        values[n] = value;
        n += send;
    }
    return n;
}

} // namespace delta_scan
#endif

HWY_BEFORE_NAMESPACE();
namespace delta_scan {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR
using D8 = hn::CappedTag<uint8_t, 64>;
using D32 = hn::Repartition<uint32_t, D8>;
using V32 = hn::Vec<D32>;
constexpr size_t lanes = hn::MaxLanes(D32());

// A vector whose 16-byte blocks are loaded from p, p + stride, p + 2 * stride and so on.
template <class D> HWY_INLINE hn::Vec<D> load_blocks(D d, const uint8_t *p, size_t stride) {
    if constexpr (hn::MaxLanes(D()) <= 16) {
        return hn::LoadU(d, p);
    } else {
        const hn::Half<D> dh;
        return hn::Combine(d, load_blocks(dh, p + stride * (hn::MaxLanes(dh) / 16), stride),
                           load_blocks(dh, p, stride));
    }
}

constexpr uint8_t Z = 0x80; // a shuffle index that gives a zero byte
// Pixels of 3 bytes to lanes of 4, within each block of 4 pixels.
alignas(16) constexpr uint8_t widen_24[16] = {0, 1, 2, Z, 3, 4, 5, Z, 6, 7, 8, Z, 9, 10, 11, Z};
#endif

template <unsigned channels, bool whole, bool forced>
HWY_NOINLINE size_t scan(const uint8_t *in, const uint32_t *last, unsigned first, unsigned end,
                         uint32_t keep, uint32_t set, unsigned *columns, uint32_t *values) {
    size_t n = 0;
    unsigned column = first;
#if HWY_TARGET != HWY_SCALAR
    const D8 d8;
    const D32 d32;
    const V32 steps = hn::Iota(d32, 0);
    const V32 alpha = hn::Set(d32, 0xFF000000u);
    const V32 keeps = hn::Set(d32, keep), sets = hn::Set(d32, set);
    // At 3 bytes a pixel, the last block's load reads 4 bytes past the vector's pixels.
    constexpr unsigned beyond = channels == 3 ? 2 : 0;
    for (; column + lanes + beyond <= end; column += unsigned(lanes)) {
        V32 original;
        if constexpr (channels == 4)
            original = hn::BitCast(d32, hn::LoadU(d8, in + size_t(column) * 4));
        else
            original = hn::Or(hn::BitCast(d32, hn::TableLookupBytesOr0(
                                                   load_blocks(d8, in + size_t(column) * 3, 12),
                                                   hn::LoadDup128(d8, widen_24))),
                              alpha);
        const V32 value = forced ? hn::Or(hn::And(original, keeps), sets) : original;
        auto send = whole ? hn::Eq(steps, steps) : hn::Ne(value, hn::LoadU(d32, last + column));
        if constexpr (channels == 4)
            send = hn::And(send, hn::Ne(hn::And(original, alpha), hn::Zero(d32)));
        if constexpr (forced) send = hn::And(send, hn::Ne(hn::And(value, alpha), hn::Zero(d32)));
        hn::StoreU(hn::Compress(value, send), d32, values + n);
        hn::StoreU(hn::Compress(hn::Add(steps, hn::Set(d32, column)), send), d32, columns + n);
        n += hn::CountTrue(d32, send);
    }
#endif
    if (column < end)
        n += scalar<channels, whole, forced>(in, last, column, end, keep, set, columns + n,
                                             values + n);
    return n;
}

size_t scan_here(const uint8_t *in, const uint32_t *last, unsigned first, unsigned end,
                 const delta_rule &r, unsigned *columns, uint32_t *values) {
    auto pick = [&](auto channels, auto whole, auto forced) {
        return scan<decltype(channels)::value, decltype(whole)::value, decltype(forced)::value>(
            in, last, first, end, r.keep, r.set, columns, values);
    };
    using three = std::integral_constant<unsigned, 3>;
    using four = std::integral_constant<unsigned, 4>;
    using yes = std::true_type;
    using no = std::false_type;
    if (r.channels == 3) {
        if (r.whole) return r.forced ? pick(three{}, yes{}, yes{}) : pick(three{}, yes{}, no{});
        return r.forced ? pick(three{}, no{}, yes{}) : pick(three{}, no{}, no{});
    }
    if (r.whole) return r.forced ? pick(four{}, yes{}, yes{}) : pick(four{}, yes{}, no{});
    return r.forced ? pick(four{}, no{}, yes{}) : pick(four{}, no{}, no{});
}

const char *target_here() {
    return hwy::TargetName(HWY_TARGET);
}

} // namespace HWY_NAMESPACE
} // namespace delta_scan
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace delta_scan {
HWY_EXPORT(scan_here);
HWY_EXPORT(target_here);
size_t dispatch(const uint8_t *in, const uint32_t *last, unsigned first, unsigned end,
                const delta_rule &rule, unsigned *columns, uint32_t *values) {
    return HWY_DYNAMIC_DISPATCH(scan_here)(in, last, first, end, rule, columns, values);
}
const char *target() {
    return HWY_DYNAMIC_DISPATCH(target_here)();
}
} // namespace delta_scan

size_t scan_row(const uint8_t *in, const uint32_t *last, unsigned first, unsigned end,
                const delta_rule &rule, unsigned *columns, uint32_t *values) {
    return delta_scan::dispatch(in, last, first, end, rule, columns, values);
}

size_t scan_row_scalar(const uint8_t *in, const uint32_t *last, unsigned first, unsigned end,
                       const delta_rule &r, unsigned *columns, uint32_t *values) {
    using delta_scan::scalar;
    if (r.channels == 3) {
        if (r.whole)
            return r.forced
                       ? scalar<3, true, true>(in, last, first, end, r.keep, r.set, columns, values)
                       : scalar<3, true, false>(in, last, first, end, r.keep, r.set, columns,
                                                values);
        return r.forced
                   ? scalar<3, false, true>(in, last, first, end, r.keep, r.set, columns, values)
                   : scalar<3, false, false>(in, last, first, end, r.keep, r.set, columns, values);
    }
    if (r.whole)
        return r.forced
                   ? scalar<4, true, true>(in, last, first, end, r.keep, r.set, columns, values)
                   : scalar<4, true, false>(in, last, first, end, r.keep, r.set, columns, values);
    return r.forced ? scalar<4, false, true>(in, last, first, end, r.keep, r.set, columns, values)
                    : scalar<4, false, false>(in, last, first, end, r.keep, r.set, columns, values);
}

const char *delta_scan_target() {
    return delta_scan::target();
}

std::vector<int64_t> delta_scan_targets() {
    return simd_targets_of(HWY_TARGETS);
}
#endif
