// The record walk a vector of records at a time (see pixel_runs.h). This file is compiled once
// per instruction set: Highway's foreach_target includes it again for each.
//
// A vector holds 4 records per 16-byte block: 4, 8 or 16 records (SSSE3, SSE4 and NEON; AVX2;
// AVX-512, with or without VBMI). Records go one by one through the scalar pixel writer until two
// in a row are neighbours on a line; from there the walk takes the next records a vector at a
// time: when they would be visible pixels of that line, wholly inside the mapping, it decodes the
// vector, and if its records are exactly those pixels, in order, it blends and stores them
// together, and goes on with the next vector. The first vector that is not goes back to the
// records one by one. The records at the datagram's end, short of a vector, are drawn by the
// vector that ends with them when it goes on with the run; otherwise they go one by one too.
//
// Vectors are built of 16-byte blocks loaded at a fixed stride, which needs a vector size known
// when compiling: the scalable SVE targets are left out, and arm64 runs NEON.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
#ifdef FBCANVAS_STATIC_DISPATCH
#define HWY_COMPILE_ONLY_STATIC 1
#endif
// AVX-512 with VBMI (Ice Lake, Zen 4 and later) gathers the bytes of a vector of records with two
// loads and one permute each.
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pixel_runs.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "pixel_runs.h"
#include "record_layouts.h"
#include "screenbuffer.h"

#include <algorithm>
#include <cstring>
#if HWY_ARCH_X86
#include <cpuid.h>
#endif
#include <iterator>
#include <string_view>

HWY_BEFORE_NAMESPACE();
namespace pixel_runs {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The walk needs 128-bit blocks. Highway's one-lane fallback (the target without them, for
// processors before SSSE3) draws every record through the scalar pixel writer.
#if HWY_TARGET != HWY_SCALAR
using D8 = hn::CappedTag<uint8_t, 64>;
using D16 = hn::Repartition<uint16_t, D8>;
using D32 = hn::Repartition<uint32_t, D8>;
using D64 = hn::Repartition<uint64_t, D8>;
using V8 = hn::Vec<D8>;
using V16 = hn::Vec<D16>;
using V32 = hn::Vec<D32>;

// Records (and pixels) per vector.
constexpr size_t lanes = hn::MaxLanes(D32());
static_assert(lanes % 4 == 0);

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

// Stores every block of `v` in full, 16 bytes at p, p + 12 and so on.
template <class D> HWY_INLINE void store_whole_blocks(D d, hn::Vec<D> v, uint8_t *p) {
    if constexpr (hn::MaxLanes(D()) <= 16) {
        hn::StoreU(v, d, p);
    } else {
        const hn::Half<D> dh;
        store_whole_blocks(dh, hn::LowerHalf(dh, v), p);
        store_whole_blocks(dh, hn::UpperHalf(dh, v), p + 12 * (hn::MaxLanes(dh) / 16));
    }
}

// Stores the first 12 bytes of each block at p, p + 12 and so on, in that order: the 4 bytes
// past the 12 of each block but the last are written too, and the next block overwrites them.
template <class D> HWY_INLINE void store_blocks_of_12(D, hn::Vec<D> v, uint8_t *p) {
    if constexpr (hn::MaxLanes(D()) <= 16) {
        const hn::Half<D> dh;
        hn::StoreU(hn::LowerHalf(dh, v), dh, p);
        const uint32_t last = hn::ExtractLane(hn::BitCast(hn::Repartition<uint32_t, D>(), v), 2);
        memcpy(p + 8, &last, 4);
    } else {
        const hn::Half<D> dh;
        store_whole_blocks(dh, hn::LowerHalf(dh, v), p);
        store_blocks_of_12(dh, hn::UpperHalf(dh, v), p + 12 * (hn::MaxLanes(dh) / 16));
    }
}

constexpr uint8_t Z = 0x80; // a shuffle index that gives a zero byte

// For the types of 6 to 8 bytes a record: where, in 16 bytes holding two records, the bytes of
// their coordinates (lanes 0 and 1) and of their blue, green, red and alpha (lanes 2 and 3) are.
template <unsigned type> struct shuffle;
template <> struct shuffle<0> {
    alignas(16) static constexpr uint8_t index[16] = {0, 1, 2, 3, 7,  8,  9,  10,
                                                      6, 5, 4, Z, 13, 12, 11, Z};
};
template <> struct shuffle<1> {
    alignas(16) static constexpr uint8_t index[16] = {0, 1, 2, 3, 8,  9,  10, 11,
                                                      6, 5, 4, 7, 14, 13, 12, 15};
};
template <> struct shuffle<2> {
    alignas(16) static constexpr uint8_t index[16] = {0, 1, 2, Z, 6,  7,  8, Z,
                                                      5, 4, 3, Z, 11, 10, 9, Z};
};
template <> struct shuffle<3> {
    alignas(16) static constexpr uint8_t index[16] = {0, 1, 2, Z, 7,  8,  9,  Z,
                                                      5, 4, 3, 6, 12, 11, 10, 13};
};
// Pixels of 3 bytes to lanes of 4 and back, within each block of 4 pixels.
alignas(16) constexpr uint8_t widen_24[16] = {0, 1, 2, Z, 3, 4, 5, Z, 6, 7, 8, Z, 9, 10, 11, Z};
alignas(16) constexpr uint8_t narrow_24[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, Z, Z, Z, Z};

#if HWY_TARGET == HWY_AVX3_DL
// For the types of 6 to 8 bytes a record: the 16 records are two loads of 64 bytes, the second
// ending with the last record, and a byte permute of the two gives each lane's coordinates or
// colour (bytes outside the `kept` masks come out zero).
template <unsigned type> constexpr size_t second_load() {
    return 16 * record_sizes[type] - 64;
}
struct gather_indices {
    alignas(64) uint8_t coordinates[64];
    alignas(64) uint8_t colour[64];
    uint64_t coordinates_kept, colour_kept;
};
template <unsigned type> constexpr gather_indices gather() {
    constexpr size_t size = record_sizes[type];
    // Where each byte of a lane comes from in its record, and whether it is there at all: the
    // coordinates' bytes, then blue, green, red and alpha.
    constexpr int coordinate_bytes[4] = {0, 1, 2, type <= 1 ? 3 : -1};
    constexpr int colour_bytes[4] = {type <= 1 ? 6 : 5, type <= 1 ? 5 : 4, type <= 1 ? 4 : 3,
                                     type == 1   ? 7
                                     : type == 3 ? 6
                                                 : -1};
    gather_indices g{};
    for (size_t lane = 0; lane < 16; ++lane)
        for (size_t byte = 0; byte < 4; ++byte) {
            const size_t at = lane * 4 + byte;
            auto index = [&](int offset) {
                const size_t from = lane * size + size_t(offset);
                return uint8_t(from < 64 ? from : 64 + from - second_load<type>());
            };
            if (coordinate_bytes[byte] >= 0) {
                g.coordinates[at] = index(coordinate_bytes[byte]);
                g.coordinates_kept |= uint64_t(1) << at;
            }
            if (colour_bytes[byte] >= 0) {
                g.colour[at] = index(colour_bytes[byte]);
                g.colour_kept |= uint64_t(1) << at;
            }
        }
    return g;
}
template <unsigned type> constexpr gather_indices gathered = gather<type>();

// Bytes one vector's decoding reads from its first record on.
template <unsigned type> constexpr size_t decode_reach() {
    return type >= 4 ? 4 * lanes : 16 * record_sizes[type];
}
#else
// Bytes one vector's decoding reads from its first record on.
template <unsigned type> constexpr size_t decode_reach() {
    constexpr size_t size = record_sizes[type];
    return type >= 4 ? 4 * lanes : 4 * size * (lanes / 4 - 1) + 2 * size + 16;
}
#endif

// The coordinates of a vector of records as they stand in the record (the 16-bit pair of types
// 0 and 1, the packed 3 bytes of the others, in the low bytes of each lane), and the colour as a
// pixel in memory: blue, green, red, then alpha in the fourth byte.
struct decoded {
    V32 coordinates;
    V32 colour;
};

template <unsigned type> HWY_INLINE decoded decode_vector(const uint8_t *r) {
    const D8 d8;
    const D32 d32;
    if constexpr (type >= 4) {
        const V32 v = hn::BitCast(d32, hn::LoadU(d8, r));
        const V32 coordinates = hn::And(v, hn::Set(d32, 0xFFFFFFu));
        V32 colour;
        if constexpr (type == 4) { // 3-3-2: blue from bits 0-1, green 2-4, red 5-7 of the byte
            colour = hn::Or(hn::Or(hn::And(hn::ShiftRight<18>(v), hn::Set(d32, 0xC0u)),
                                   hn::And(hn::ShiftRight<13>(v), hn::Set(d32, 0xE000u))),
                            hn::And(hn::ShiftRight<8>(v), hn::Set(d32, 0xE00000u)));
        } else { // 2-2-2-2: alpha from bits 0-1, blue 2-3, green 4-5, red 6-7
            colour = hn::Or(hn::Or(hn::And(hn::ShiftRight<20>(v), hn::Set(d32, 0xC0u)),
                                   hn::And(hn::ShiftRight<14>(v), hn::Set(d32, 0xC000u))),
                            hn::Or(hn::And(hn::ShiftRight<8>(v), hn::Set(d32, 0xC00000u)),
                                   hn::And(hn::ShiftLeft<6>(v), hn::Set(d32, 0xC0000000u))));
        }
        return {coordinates, colour};
    } else {
        constexpr size_t size = record_sizes[type];
#if HWY_TARGET == HWY_AVX3_DL
        const __m512i low = _mm512_loadu_si512(r);
        const __m512i high = _mm512_loadu_si512(r + second_load<type>());
        const __m512i coordinates =
            _mm512_maskz_permutex2var_epi8(gathered<type>.coordinates_kept, low,
                                           _mm512_load_si512(gathered<type>.coordinates), high);
        const __m512i colour = _mm512_maskz_permutex2var_epi8(
            gathered<type>.colour_kept, low, _mm512_load_si512(gathered<type>.colour), high);
        return {hn::BitCast(d32, V8{coordinates}), hn::BitCast(d32, V8{colour})};
#else
        const D64 d64;
        const V8 index = hn::LoadDup128(d8, shuffle<type>::index);
        const V8 a = load_blocks(d8, r, 4 * size);
        const V8 b = load_blocks(d8, r + 2 * size, 4 * size);
        const auto sa = hn::BitCast(d64, hn::TableLookupBytesOr0(a, index));
        const auto sb = hn::BitCast(d64, hn::TableLookupBytesOr0(b, index));
        return {hn::BitCast(d32, hn::InterleaveLower(d64, sa, sb)),
                hn::BitCast(d32, hn::InterleaveUpper(d64, sa, sb))};
#endif
    }
}

// The coordinates a vector of records holds when they are the pixels x, x + 1, ... of line y.
// `steps` is 0, 1, 2, ... (made once: Highway builds it through memory).
template <unsigned type> HWY_INLINE V32 run_coordinates(V32 steps, unsigned x, unsigned y) {
    const D32 d32;
    if constexpr (type <= 1) {
        return hn::Add(steps, hn::Set(d32, x | y << 16));
    } else {
        const V32 xs = hn::Add(steps, hn::Set(d32, x));
        const V32 y_bits = hn::Set(d32, (y & 0x0F) << 8 | (y >> 4) << 16);
        return hn::Or(hn::Or(hn::And(xs, hn::Set(d32, 0xFFu)),
                             hn::ShiftLeft<4>(hn::And(xs, hn::Set(d32, 0xF00u)))),
                      y_bits);
    }
}

// Per channel, (old * (256 - alpha)) >> 8 + (new * alpha) >> 8, in 16-bit lanes: the even bytes
// (blue, red) and the odd ones (green, alpha) apart, each product's >> 8 the high half of the
// byte moved to the lane's top times the weight. Alpha 255 counts as 256, which gives the new
// colour unchanged, as an opaque record draws it.
HWY_INLINE V32 blend(V32 old, V32 colour) {
    const D16 d16;
    const D32 d32;
    V32 alpha = hn::ShiftRight<24>(colour);
    alpha = hn::Add(alpha, hn::ShiftRight<8>(hn::Add(alpha, hn::Set(d32, 1u))));
    const V16 weight = hn::BitCast(d16, hn::Or(alpha, hn::ShiftLeft<16>(alpha)));
    const V16 keep = hn::Sub(hn::Set(d16, uint16_t(256)), weight);
    const V16 high = hn::Set(d16, uint16_t(0xFF00));
    const V16 o = hn::BitCast(d16, old), n = hn::BitCast(d16, colour);
    const V16 even =
        hn::Add(hn::MulHigh(hn::ShiftLeft<8>(o), keep), hn::MulHigh(hn::ShiftLeft<8>(n), weight));
    const V16 odd =
        hn::Add(hn::MulHigh(hn::And(o, high), keep), hn::MulHigh(hn::And(n, high), weight));
    return hn::BitCast(d32, hn::Or(even, hn::ShiftLeft<8>(odd)));
}

#if HWY_TARGET == HWY_AVX3_DL
// At 3 bytes a pixel, a vector's 16 pixels are 48 bytes, moved to lanes of 4 and back by one byte
// permute each way: loaded 64 bytes at a time, stored as 32 and 16.
struct permutes_24 {
    alignas(64) uint8_t widen[64];
    alignas(64) uint8_t narrow[64];
};
constexpr permutes_24 make_permutes_24() {
    permutes_24 p{};
    for (uint8_t lane = 0; lane < 16; ++lane)
        for (uint8_t byte = 0; byte < 3; ++byte) {
            p.widen[lane * 4 + byte] = uint8_t(lane * 3 + byte);
            p.narrow[lane * 3 + byte] = uint8_t(lane * 4 + byte);
        }
    return p;
}
constexpr permutes_24 permute_24 = make_permutes_24();
constexpr uint64_t colour_bytes_of_lanes = 0x7777777777777777u;
#endif

// Bytes a vector of pixels reads and writes from its first pixel on: at 3 bytes a pixel, pixels
// are loaded 16 bytes at a time, 4 bytes past the last (64 at a time with VBMI).
template <unsigned P> constexpr size_t pixels_reach() {
#if HWY_TARGET == HWY_AVX3_DL
    if (P == 3) return 64;
#endif
    return P * lanes + (P == 3 ? 4 : 0);
}

// Loads the pixels at p as lanes of blue, green, red and one more byte.
template <unsigned P> HWY_INLINE V32 load_pixels(const uint8_t *p) {
    const D8 d8;
    const D32 d32;
    if constexpr (P == 4) {
        return hn::BitCast(d32, hn::LoadU(d8, p));
    } else {
#if HWY_TARGET == HWY_AVX3_DL
        return hn::BitCast(d32, V8{_mm512_maskz_permutexvar_epi8(
                                    colour_bytes_of_lanes, _mm512_load_si512(permute_24.widen),
                                    _mm512_loadu_si512(p))});
#else
        return hn::BitCast(
            d32, hn::TableLookupBytesOr0(load_blocks(d8, p, 12), hn::LoadDup128(d8, widen_24)));
#endif
    }
}

// Stores blue, green and red of each lane at p. At 4 bytes a pixel the fourth byte keeps its
// value: `old` holds the pixels as they are.
template <unsigned P> HWY_INLINE void store_pixels(uint8_t *p, V32 colour, V32 old) {
    const D8 d8;
    const D32 d32;
    if constexpr (P == 4) {
        const auto colour_bytes = hn::MaskFromVec(hn::BitCast(d8, hn::Set(d32, 0xFFFFFFu)));
        hn::StoreU(hn::IfThenElse(colour_bytes, hn::BitCast(d8, colour), hn::BitCast(d8, old)), d8,
                   p);
    } else {
        (void)old;
#if HWY_TARGET == HWY_AVX3_DL
        const __m512i narrowed = _mm512_permutexvar_epi8(_mm512_load_si512(permute_24.narrow),
                                                         hn::BitCast(d8, colour).raw);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), _mm512_castsi512_si256(narrowed));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 32),
                         _mm512_extracti32x4_epi32(narrowed, 2));
#else
        store_blocks_of_12(
            d8, hn::TableLookupBytesOr0(hn::BitCast(d8, colour), hn::LoadDup128(d8, narrow_24)), p);
#endif
    }
}

template <unsigned P> HWY_INLINE void store_opaque(uint8_t *p, V32 colour) {
    const D8 d8;
    const D32 d32;
    if constexpr (P == 4) {
        // Blended into the pixels as loaded, which measured faster than a masked store.
        const auto colour_bytes = hn::MaskFromVec(hn::BitCast(d8, hn::Set(d32, 0xFFFFFFu)));
        hn::StoreU(hn::IfThenElse(colour_bytes, hn::BitCast(d8, colour), hn::LoadU(d8, p)), d8, p);
    } else {
        store_pixels<3>(p, colour, colour);
    }
}

template <unsigned P> HWY_INLINE void store_blended(uint8_t *p, V32 colour) {
    const V32 old = load_pixels<P>(p);
    store_pixels<P>(p, blend(old, colour), old);
}

// Draws the vector of records at r as the pixels from `pixel` on, if they are the run of pixels
// from (x, y) on. False, with nothing drawn, if they are not.
template <unsigned type, unsigned P>
HWY_INLINE bool draw_vector(uint8_t *pixel, const uint8_t *r, unsigned x, unsigned y, V32 steps) {
    const D32 d32;
    const decoded records = decode_vector<type>(r);
    if (!hn::AllTrue(d32, hn::Eq(records.coordinates, run_coordinates<type>(steps, x, y))))
        return false;
    if constexpr (type == 0 || type == 2 || type == 4) {
        store_opaque<P>(pixel, records.colour);
    } else if constexpr (type == 5) {
        store_blended<P>(pixel, records.colour);
    } else {
        const V32 opaque = hn::Set(d32, 0xFF000000u);
        if (hn::AllTrue(d32, hn::Eq(hn::And(records.colour, opaque), opaque)))
            store_opaque<P>(pixel, records.colour);
        else
            store_blended<P>(pixel, records.colour);
    }
    return true;
}

// The same for a vector whose first `drawn` pixels have been drawn already: they are stored again
// as they are now, and only the others take the records' colours.
template <unsigned type, unsigned P>
HWY_INLINE bool draw_vector_tail(uint8_t *pixel, const uint8_t *r, unsigned x, unsigned y,
                                 V32 steps, size_t drawn) {
    const D32 d32;
    const decoded records = decode_vector<type>(r);
    if (!hn::AllTrue(d32, hn::Eq(records.coordinates, run_coordinates<type>(steps, x, y))))
        return false;
    const V32 old = load_pixels<P>(pixel);
    V32 colour = records.colour;
    if constexpr (type == 5) {
        colour = blend(old, colour);
    } else if constexpr (type == 1 || type == 3) {
        const V32 opaque = hn::Set(d32, 0xFF000000u);
        if (!hn::AllTrue(d32, hn::Eq(hn::And(colour, opaque), opaque))) colour = blend(old, colour);
    }
    store_pixels<P>(pixel, hn::IfThenElse(hn::FirstN(d32, drawn), old, colour), old);
    return true;
}

// How many vectors from record i on, the run's next pixel (x, y), may be tried: whole vectors of
// records that the datagram holds, with room past them for what decoding reads, as pixels of line
// y that are visible, that the records' coordinates can name, and whose loads and stores stay
// inside the mapping. Worked out once for the run, not at each vector.
template <unsigned type, unsigned P>
HWY_INLINE size_t vectors_in_reach(const frame &f, size_t i, size_t count, size_t room, unsigned x,
                                   unsigned y) {
    constexpr size_t size = record_sizes[type];
    constexpr size_t largest_x = type <= 1 ? 0xFFFF : 0xFFF;
    constexpr size_t touched = pixels_reach<P>();
    const size_t line_end = std::min<size_t>(f.xres, largest_x + 1);
    if (y >= f.yres || x >= line_end) return 0;
    const size_t read_from = i * size + decode_reach<type>();
    const size_t offset = size_t(y) * f.line_length + size_t(x) * P;
    const size_t mapped = f.last_offset + P;
    if (i + lanes > count || read_from > room || offset + touched > mapped) return 0;
    return std::min({(count - i) / lanes, (room - read_from) / (lanes * size) + 1,
                     (line_end - x) / lanes, (mapped - offset - touched) / (P * lanes) + 1});
}

#endif

template <unsigned type, unsigned P, bool bounded>
HWY_INLINE void draw_one(const frame &f, const uint8_t *r) {
    const decoded_pixel p = records::decode<type>(r);
    put_pixel<P, bounded>(f, p.x, p.y, p.red, p.green, p.blue, p.alpha);
}

// Whether the record at `last` may be the right neighbour of the one at `before`, from their
// coordinate bytes taken as one little-endian number: x is in its low bits, so a neighbour is
// one more. Only a guess (an x of 0xFFFF seems to neighbour x 0 of the next line; for the packed
// coordinates, a run over x 255, 511, ... is seen a group later): the vectors that follow check
// every pixel's coordinates themselves.
template <unsigned type>
HWY_INLINE bool may_be_neighbours(const uint8_t *before, const uint8_t *last) {
    uint32_t a, b;
    memcpy(&a, before, 4);
    memcpy(&b, last, 4);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
        a = __builtin_bswap32(a), b = __builtin_bswap32(b);
    constexpr uint32_t coordinates = type <= 1 ? 0xFFFFFFFFu : 0xFFFFFFu;
    return ((b - a) & coordinates) == 1;
}

// Whether the record at r blends: always for type 5, by its alpha for types 1 and 3.
template <unsigned type> HWY_INLINE bool blends_first(const uint8_t *r) {
    if constexpr (type == 5) return true;
    if constexpr (type == 1 || type == 3) return r[record_sizes[type] - 1] != 255;
    (void)r;
    return false;
}

// Draws records i, i + 1, ... one by one, a group of 16 at a time, until the last two of a group
// are neighbours on a line, the second right of the first. Returns the index after them, and the
// pixel after the last in x and y. Looking once a group leaves scattered records as cheap as in
// the scalar walk. Out of line: the walk's loop keeps its own values in registers.
template <unsigned type, unsigned P, bool bounded>
HWY_NOINLINE size_t draw_until_neighbours(const frame &screen, const uint8_t *records, size_t i,
                                          size_t count, unsigned &x, unsigned &y) {
    const frame f = screen;
    constexpr size_t size = record_sizes[type];
    constexpr size_t group = 16;
    const uint8_t *r = records + i * size;
    const uint8_t *const end = records + count * size;
    // Whole groups are unrolled: with a loop of 8 inside, scattered records drew up to a quarter
    // slower than in the scalar walk, and with groups of 8 a few percent slower.
    while (size_t(end - r) > group * size) {
        // A scattered record that blends waits for its pixel's load: the pixels of the group
        // after next are fetched now, for type 5 (every record blends) and for the groups of
        // types 1 and 3 whose first record blends. Fetched for opaque records, they drew slower.
        if (size_t(end - r) > 3 * group * size && blends_first<type>(r + 2 * group * size)) {
#pragma GCC unroll 16
            for (size_t k = 0; k < group; ++k) {
                const decoded_pixel ahead = records::decode<type>(r + (2 * group + k) * size);
                const size_t offset = size_t(ahead.y) * f.line_length + size_t(ahead.x) * P;
                __builtin_prefetch(f.base + std::min(offset, f.last_offset));
            }
        }
        if constexpr (type == 5 && P == 3) {
            // Except here: unrolled, this one came out a third slower (measured, not understood).
            for (size_t k = 0; k < group; ++k)
                draw_one<type, P, bounded>(f, r + k * size);
        } else {
#pragma GCC unroll 16
            for (size_t k = 0; k < group; ++k)
                draw_one<type, P, bounded>(f, r + k * size);
        }
        r += group * size;
        if (may_be_neighbours<type>(r - 2 * size, r - size)) {
            const decoded_pixel last = records::decode<type>(r - size);
            x = last.x + 1, y = last.y;
            return size_t(r - records) / size;
        }
    }
    for (; r != end; r += size)
        draw_one<type, P, bounded>(f, r);
    const decoded_pixel last = records::decode<type>(r - size);
    x = last.x + 1, y = last.y;
    return size_t(r - records) / size;
}

// `f` is a copy, as in the scalar walk: stores may alias anything, and a frame reached through
// a reference would be loaded again after each of them.
template <unsigned type, unsigned P, bool bounded>
HWY_NOINLINE void walk(const frame f, const uint8_t *datagram, size_t len) {
    constexpr size_t size = record_sizes[type];
    const size_t room = len - records_offset;
    const size_t count = room / size;
    const uint8_t *records = datagram + records_offset;
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const V32 steps = hn::Iota(D32(), 0);
    // Records are drawn one by one until two in a row are neighbours on a line; from there on
    // the walk tries whole vectors that go on with the run, until one does not. Scattered
    // records thus cost only the look at their neighbour.
    // A datagram's first vector is tried at once, from its first record, when the second is its
    // neighbour.
    unsigned x = 0, y = 0; // the pixel that goes on with the last record drawn
    bool first = false;
    if (count >= 2) {
        const decoded_pixel p = records::decode<type>(records);
        const decoded_pixel next = records::decode<type>(records + size);
        x = p.x, y = p.y;
        first = next.x == x + 1 && next.y == y;
    }
    while (i < count) {
        if (!first) i = draw_until_neighbours<type, P, bounded>(f, records, i, count, x, y);
        first = false;
        const size_t most = vectors_in_reach<type, P>(f, i, count, room, x, y);
        const size_t first_offset = size_t(y) * f.line_length + size_t(x) * P;
        size_t k = 0;
        while (k < most && draw_vector<type, P>(f.base + first_offset + k * P * lanes,
                                                records + (i + k * lanes) * size,
                                                x + unsigned(k * lanes), y, steps))
            ++k;
        const bool vectors = k > 0;
        i += k * lanes, x += unsigned(k * lanes);
        // The datagram's last records, fewer than a vector, going on with a run that ended in
        // a vector: drawn by the vector that ends with them, which overlaps pixels just drawn.
        if (vectors && i < count && i + lanes > count) {
            const size_t drawn = lanes - (count - i);
            const unsigned from = x - unsigned(drawn);
            if (vectors_in_reach<type, P>(f, count - lanes, count, room, from, y) != 0 &&
                draw_vector_tail<type, P>(f.base + size_t(y) * f.line_length + size_t(from) * P,
                                          records + (count - lanes) * size, from, y, steps,
                                          drawn)) {
                i = count;
            }
        }
    }
#endif
    for (; i < count; ++i)
        draw_one<type, P, bounded>(f, records + i * size);
}

template <unsigned P, bool bounded>
HWY_INLINE void walk_typed(const frame &f, const uint8_t *datagram, size_t len) {
    switch (datagram[0]) {
    case 0: return walk<0, P, bounded>(f, datagram, len);
    case 1: return walk<1, P, bounded>(f, datagram, len);
    case 2: return walk<2, P, bounded>(f, datagram, len);
    case 3: return walk<3, P, bounded>(f, datagram, len);
    case 4: return walk<4, P, bounded>(f, datagram, len);
    case 5: return walk<5, P, bounded>(f, datagram, len);
    default: return;
    }
}

void draw_runs_here(const frame &f, const uint8_t *datagram, size_t len) {
    if (f.bytes_per_pixel == 3)
        f.holds_screen ? walk_typed<3, false>(f, datagram, len)
                       : walk_typed<3, true>(f, datagram, len);
    else
        f.holds_screen ? walk_typed<4, false>(f, datagram, len)
                       : walk_typed<4, true>(f, datagram, len);
}

const char *target_here() {
    return hwy::TargetName(HWY_TARGET);
}

#ifdef HWY_TARGET_STR
// The features the compiler is allowed to use for this instruction set.
constexpr const char *features = HWY_TARGET_STR;
#endif

} // namespace HWY_NAMESPACE
} // namespace pixel_runs
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
// The instruction set is chosen here rather than by Highway's own dispatch, whose code lives in
// libhwy: Debian ships that only together with a library of 1.6 MB that the server never uses,
// which would be most of what a console installs. Each instruction set is taken when the
// processor reports every feature the compiler was allowed to use for it (Highway's
// HWY_TARGET_STR as it stood for that set); the baseline the compiler targets anyway (NEON on
// arm64) is always there. Without the x86 sets (a static link for the test VM:
// FBCANVAS_STATIC_DISPATCH) the baseline alone is built; on amd64 it has no vectors, and records go
// one by one.
namespace pixel_runs {
namespace {

struct instruction_set {
    int64_t target;
    const char *features; // as the compiler was told to use them; "" for the baseline
    void (*draw)(const frame &, const uint8_t *, size_t);
    const char *(*name)();
};

#define FBCANVAS_X86_SET(T)                                                                        \
    { HWY_##T, N_##T::features, &N_##T::draw_runs_here, &N_##T::target_here }
// Best first.
constexpr instruction_set sets[] = {
#if HWY_ARCH_X86 && !defined(FBCANVAS_STATIC_DISPATCH)
#if HWY_TARGETS & HWY_AVX3_DL
    FBCANVAS_X86_SET(AVX3_DL),
#endif
#if HWY_TARGETS & HWY_AVX3
    FBCANVAS_X86_SET(AVX3),
#endif
#if HWY_TARGETS & HWY_AVX2
    FBCANVAS_X86_SET(AVX2),
#endif
#if HWY_TARGETS & HWY_SSE4
    FBCANVAS_X86_SET(SSE4),
#endif
#if HWY_TARGETS & HWY_SSSE3
    FBCANVAS_X86_SET(SSSE3),
#endif
#endif
    {HWY_STATIC_TARGET, "", &HWY_STATIC_DISPATCH(draw_runs_here),
     &HWY_STATIC_DISPATCH(target_here)},
};
#undef FBCANVAS_X86_SET

#if HWY_ARCH_X86
struct cpuid_registers {
    unsigned a, b, c, d;
};

// For the features clang does not take by name: whether CPUID's leaf (and subleaf) sets `bit` in
// register `r`. The registers these features use are those of AVX (or AVX-512), which are
// checked as features of their own.
bool cpuid_has(unsigned leaf, unsigned subleaf, unsigned cpuid_registers::*r, unsigned bit) {
    cpuid_registers got;
    return __get_cpuid_count(leaf, subleaf, &got.a, &got.b, &got.c, &got.d) && (got.*r & bit);
}

// __builtin_cpu_supports takes a literal alone. It counts a feature whose registers the system
// does not save (AVX, AVX-512) as missing. A feature it is not asked about here is missing too.
bool processor_has(std::string_view feature) {
    if (feature == "sse2") return __builtin_cpu_supports("sse2");
    if (feature == "ssse3") return __builtin_cpu_supports("ssse3");
    if (feature == "sse4.1") return __builtin_cpu_supports("sse4.1");
    if (feature == "sse4.2") return __builtin_cpu_supports("sse4.2");
    if (feature == "pclmul") return __builtin_cpu_supports("pclmul");
    if (feature == "aes") return __builtin_cpu_supports("aes");
    if (feature == "avx") return __builtin_cpu_supports("avx");
    if (feature == "avx2") return __builtin_cpu_supports("avx2");
    if (feature == "bmi") return __builtin_cpu_supports("bmi");
    if (feature == "bmi2") return __builtin_cpu_supports("bmi2");
    if (feature == "fma") return __builtin_cpu_supports("fma");
    if (feature == "f16c") return cpuid_has(1, 0, &cpuid_registers::c, bit_F16C);
    if (feature == "avx512f") return __builtin_cpu_supports("avx512f");
    if (feature == "avx512vl") return __builtin_cpu_supports("avx512vl");
    if (feature == "avx512dq") return __builtin_cpu_supports("avx512dq");
    if (feature == "avx512bw") return __builtin_cpu_supports("avx512bw");
    if (feature == "vpclmulqdq") return __builtin_cpu_supports("vpclmulqdq");
    if (feature == "avx512vbmi") return __builtin_cpu_supports("avx512vbmi");
    if (feature == "avx512vbmi2") return __builtin_cpu_supports("avx512vbmi2");
    if (feature == "vaes") return cpuid_has(7, 0, &cpuid_registers::c, bit_VAES);
    if (feature == "avxvnni") return cpuid_has(7, 1, &cpuid_registers::a, bit_AVXVNNI);
    if (feature == "avx512bitalg") return __builtin_cpu_supports("avx512bitalg");
    if (feature == "avx512vpopcntdq") return __builtin_cpu_supports("avx512vpopcntdq");
    return false;
}
#endif

bool usable(const instruction_set &set) {
    std::string_view features = set.features;
#if HWY_ARCH_X86
    __builtin_cpu_init();
    while (!features.empty()) {
        const size_t comma = features.find(',');
        if (!processor_has(features.substr(0, comma))) return false;
        features = comma == features.npos ? std::string_view() : features.substr(comma + 1);
    }
#endif
    return features.empty();
}

const instruction_set *best() {
    for (const instruction_set &set : sets)
        if (usable(set)) return &set;
    return &sets[std::size(sets) - 1];
}

const instruction_set *chosen = best();

} // namespace
} // namespace pixel_runs

void draw_runs(const frame &f, const uint8_t *datagram, size_t len) {
    pixel_runs::chosen->draw(f, datagram, len);
}

const char *pixel_runs_target() {
    return pixel_runs::chosen->name();
}

std::vector<int64_t> pixel_runs_targets() {
    std::vector<int64_t> targets;
    for (const pixel_runs::instruction_set &set : pixel_runs::sets)
        if (pixel_runs::usable(set) &&
            std::find(targets.begin(), targets.end(), set.target) == targets.end())
            targets.push_back(set.target);
    return targets;
}

bool pixel_runs_choose(int64_t target) {
    if (target == 0) {
        pixel_runs::chosen = pixel_runs::best();
        return true;
    }
    for (const pixel_runs::instruction_set &set : pixel_runs::sets)
        if (set.target == target && pixel_runs::usable(set)) {
            pixel_runs::chosen = &set;
            return true;
        }
    return false;
}
#endif
