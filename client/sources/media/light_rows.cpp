// light_rows.h, compiled once per instruction set (Highway's foreach_target includes this file
// again for each). The table is gathered from rather than indexed a channel at a time: three
// scalar lookups and stores a pixel cost more than the rest of a frame's way to linear light.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sources/media/light_rows.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "sources/media/light_rows.h"

#include "simd_targets.h"

HWY_BEFORE_NAMESPACE();
namespace light_rows {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR
// Lanes of 32 bits: the tables' indices and values; and the same count of 16-bit lanes, the
// planes' samples.
constexpr hn::ScalableTag<uint32_t> d32;
constexpr hn::RebindToSigned<decltype(d32)> di;
constexpr hn::Rebind<uint16_t, decltype(d32)> d16;
#endif

size_t light_of_row_here(const uint8_t *rgba, unsigned width, const uint32_t *table, uint16_t *red,
                         uint16_t *green, uint16_t *blue) {
    size_t x = 0;
#if HWY_TARGET != HWY_SCALAR
    const size_t lanes = hn::Lanes(d32);
    const auto low = hn::Set(d32, 0xFFu);
    auto light = [&](hn::Vec<hn::ScalableTag<uint32_t>> v) {
        return hn::DemoteTo(d16, hn::BitCast(di, hn::GatherIndex(d32, table, hn::BitCast(di, v))));
    };
    for (; x + lanes <= width; x += lanes) {
        const auto v = hn::LoadU(d32, reinterpret_cast<const uint32_t *>(rgba + x * 4));
        hn::StoreU(light(hn::And(v, low)), d16, red + x);
        hn::StoreU(light(hn::And(hn::ShiftRight<8>(v), low)), d16, green + x);
        hn::StoreU(light(hn::And(hn::ShiftRight<16>(v), low)), d16, blue + x);
    }
#else
    (void)rgba, (void)width, (void)table, (void)red, (void)green, (void)blue;
#endif
    return x;
}

size_t srgb_of_row_here(const uint16_t *red, const uint16_t *green, const uint16_t *blue,
                        unsigned width, const uint8_t *table, uint8_t *rgba) {
    size_t x = 0;
#if HWY_TARGET != HWY_SCALAR
    const size_t lanes = hn::Lanes(d32);
    const auto low = hn::Set(d32, 0xFFu);
    // Four bytes gathered from the table at each light, the first of them its value.
    const uint32_t *const words = reinterpret_cast<const uint32_t *>(table);
    auto srgb = [&](const uint16_t *plane) {
        const auto light = hn::BitCast(di, hn::PromoteTo(d32, hn::LoadU(d16, plane)));
        return hn::And(hn::GatherOffset(d32, words, light), low);
    };
    for (; x + lanes <= width; x += lanes) {
        const auto pixels =
            hn::Or(hn::Or(srgb(red + x), hn::ShiftLeft<8>(srgb(green + x))),
                   hn::Or(hn::ShiftLeft<16>(srgb(blue + x)), hn::Set(d32, 0xFF000000u)));
        hn::StoreU(pixels, d32, reinterpret_cast<uint32_t *>(rgba + x * 4));
    }
#else
    (void)red, (void)green, (void)blue, (void)width, (void)table, (void)rgba;
#endif
    return x;
}

const char *target_here() {
    return hwy::TargetName(HWY_TARGET);
}

} // namespace HWY_NAMESPACE
} // namespace light_rows
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace light_rows {
HWY_EXPORT(light_of_row_here);
HWY_EXPORT(srgb_of_row_here);
HWY_EXPORT(target_here);
} // namespace light_rows

size_t light_of_row(const uint8_t *rgba, unsigned width, const uint32_t *table, uint16_t *red,
                    uint16_t *green, uint16_t *blue) {
    return HWY_DYNAMIC_DISPATCH(light_rows::light_of_row_here)(rgba, width, table, red, green,
                                                               blue);
}

size_t srgb_of_row(const uint16_t *red, const uint16_t *green, const uint16_t *blue, unsigned width,
                   const uint8_t *table, uint8_t *rgba) {
    return HWY_DYNAMIC_DISPATCH(light_rows::srgb_of_row_here)(red, green, blue, width, table, rgba);
}

const char *light_rows_target() {
    return HWY_DYNAMIC_DISPATCH(light_rows::target_here)();
}

std::vector<int64_t> light_rows_targets() {
    return simd_targets_of(HWY_TARGETS);
}
#endif
