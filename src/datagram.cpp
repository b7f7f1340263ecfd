#include "datagram.h"

#include "screenbuffer.h"



static unsigned le16(const uint8_t *b) {
    return unsigned(b[0]) | unsigned(b[1]) << 8;
}
static unsigned packed_x(const uint8_t *b) {
    return unsigned(b[0]) | (unsigned(b[1]) & 0xF0) << 4;
}
static unsigned packed_y(const uint8_t *b) {
    return (unsigned(b[1]) & 0x0F) | unsigned(b[2]) << 4;
}

// One decoder per record type; each reads exactly record_sizes[type] bytes. They are inlined
// into the record walk, where the six values stay in registers.
#define DECODER [[gnu::always_inline]] inline decoded_pixel

template <unsigned type> static decoded_pixel decode(const uint8_t *b);

template <> DECODER decode<0>(const uint8_t *b) {
    return {le16(b), le16(b + 2), b[4], b[5], b[6], 255};
}
template <> DECODER decode<1>(const uint8_t *b) {
    return {le16(b), le16(b + 2), b[4], b[5], b[6], b[7]};
}
template <> DECODER decode<2>(const uint8_t *b) {
    return {packed_x(b), packed_y(b), b[3], b[4], b[5], 255};
}
template <> DECODER decode<3>(const uint8_t *b) {
    return {packed_x(b), packed_y(b), b[3], b[4], b[5], b[6]};
}
// The 3-3-2 colours, looked up rather than computed: blue in bits 0-7, green 8-15, red 16-23.
static constexpr std::array<uint32_t, 256> colours_332 = [] {
    std::array<uint32_t, 256> table{};
    for (unsigned c = 0; c < 256; ++c)
        table[c] = ((c << 6) & 0xC0) | ((c << 3) & 0xE0) << 8 | (c & 0xE0) << 16;
    return table;
}();

template <> DECODER decode<4>(const uint8_t *b) {
    uint32_t rgb = colours_332[b[3]];
    return {packed_x(b), packed_y(b), uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
}
template <> DECODER decode<5>(const uint8_t *b) {
    uint8_t c = b[3];
    return {packed_x(b),
            packed_y(b),
            uint8_t(c & 0xC0),
            uint8_t((c << 2) & 0xC0),
            uint8_t((c << 4) & 0xC0),
            uint8_t((c << 6) & 0xC0)};
}

decoded_pixel decode_record(unsigned type, const uint8_t *record) {
    switch (type) {
    case 0: return decode<0>(record);
    case 1: return decode<1>(record);
    case 2: return decode<2>(record);
    case 3: return decode<3>(record);
    case 4: return decode<4>(record);
    default: return decode<5>(record);
    }
}

// `f` is a copy on purpose: the pixel stores are byte stores, which may alias any object, so a
// frame reached through a reference would be loaded again after every pixel.
template <unsigned type, unsigned bytes_per_pixel, bool bounded>
static void draw_records(const frame f, const uint8_t *datagram, size_t len) {
    constexpr size_t size = record_sizes[type];
    const size_t count = (len - records_offset) / size;
    const uint8_t *record = datagram + records_offset;
    for (size_t i = 0; i < count; ++i, record += size) {
        decoded_pixel p = decode<type>(record);
        put_pixel<bytes_per_pixel, bounded>(f, p.x, p.y, p.red, p.green, p.blue, p.alpha);
    }
}

template <unsigned bytes_per_pixel, bool bounded>
static void draw_typed(const frame f, const uint8_t *datagram, size_t len) {
    switch (datagram[0]) {
    case 0: return draw_records<0, bytes_per_pixel, bounded>(f, datagram, len);
    case 1: return draw_records<1, bytes_per_pixel, bounded>(f, datagram, len);
    case 2: return draw_records<2, bytes_per_pixel, bounded>(f, datagram, len);
    case 3: return draw_records<3, bytes_per_pixel, bounded>(f, datagram, len);
    case 4: return draw_records<4, bytes_per_pixel, bounded>(f, datagram, len);
    case 5: return draw_records<5, bytes_per_pixel, bounded>(f, datagram, len);
    default: return;
    }
}

// The depth and whether the mapping holds the whole screen are settled once per datagram, so that
// the walk for each record type is a loop with nothing in it but decoding, clipping and storing.
void draw_datagram(const uint8_t *datagram, size_t len) {
    if (len <= records_offset) return;
    const frame f = current_frame();
    if (f.bytes_per_pixel == 3)
        f.holds_screen ? draw_typed<3, false>(f, datagram, len)
                       : draw_typed<3, true>(f, datagram, len);
    else
        f.holds_screen ? draw_typed<4, false>(f, datagram, len)
                       : draw_typed<4, true>(f, datagram, len);
}
