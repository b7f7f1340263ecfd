// The six record layouts of a datagram, decoded one record at a time into the values the pixel
// writer takes.
#pragma once

#include "datagram.h"

#include <array>
#include <cstdint>

namespace records {

[[gnu::always_inline]] inline unsigned le16(const uint8_t *b) {
    return unsigned(b[0]) | unsigned(b[1]) << 8;
}
[[gnu::always_inline]] inline unsigned packed_x(const uint8_t *b) {
    return unsigned(b[0]) | (unsigned(b[1]) & 0xF0) << 4;
}
[[gnu::always_inline]] inline unsigned packed_y(const uint8_t *b) {
    return (unsigned(b[1]) & 0x0F) | unsigned(b[2]) << 4;
}

// The 3-3-2 colours, looked up rather than computed: blue in bits 0-7, green 8-15, red 16-23.
inline constexpr std::array<uint32_t, 256> colours_332 = [] {
    std::array<uint32_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c)
        table[c] = ((c << 6) & 0xC0) | ((c << 3) & 0xE0) << 8 | (c & 0xE0) << 16;
    return table;
}();

// One decoder per record type; each reads exactly record_sizes[type] bytes. They are inlined
// into the record walks, where the six values stay in registers.
template <unsigned type> [[gnu::always_inline]] inline decoded_pixel decode(const uint8_t *b) {
    static_assert(type < 6);
    if constexpr (type == 0) return {le16(b), le16(b + 2), b[4], b[5], b[6], 255};
    if constexpr (type == 1) return {le16(b), le16(b + 2), b[4], b[5], b[6], b[7]};
    if constexpr (type == 2) return {packed_x(b), packed_y(b), b[3], b[4], b[5], 255};
    if constexpr (type == 3) return {packed_x(b), packed_y(b), b[3], b[4], b[5], b[6]};
    if constexpr (type == 4) {
        uint32_t rgb = colours_332[b[3]];
        return {packed_x(b), packed_y(b), uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
    }
    if constexpr (type == 5) {
        uint8_t c = b[3];
        return {packed_x(b),
                packed_y(b),
                uint8_t(c & 0xC0),
                uint8_t((c << 2) & 0xC0),
                uint8_t((c << 4) & 0xC0),
                uint8_t((c << 6) & 0xC0)};
    }
}

} // namespace records
