#include "datagram.h"

#include "pixel_runs.h"
#include "record_layouts.h"
#include "screenbuffer.h"

using records::decode;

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
void draw_datagram_scalar(const uint8_t *datagram, size_t len) {
    if (len <= records_offset) return;
    const frame f = current_frame();
    if (f.bytes_per_pixel == 3)
        f.holds_screen ? draw_typed<3, false>(f, datagram, len)
                       : draw_typed<3, true>(f, datagram, len);
    else
        f.holds_screen ? draw_typed<4, false>(f, datagram, len)
                       : draw_typed<4, true>(f, datagram, len);
}

void draw_datagram(const uint8_t *datagram, size_t len) {
    if (len <= records_offset) return;
    draw_runs(current_frame(), datagram, len);
}
