/*
 * Chooses record types for pixels and packs them into datagrams, in one of two ways. choose_type
 * and `encode` use a single type for a whole run and keep its order; encode_cheapest lets each
 * pixel take its own type through datagram_builder, so order is kept only within a type.
 */
#include "wire.h"

namespace wire {

static bool top_bits_only(uint8_t value, unsigned bits) {
    // For 3 bits the mask is 0x1F: 0xE0 passes, 0xE1 does not.
    return (value & uint8_t(0xFF >> bits)) == 0;
}

bool exact(int type, const pixel &p) {
    if (is_packed(type) && (p.x > max_packed_coordinate || p.y > max_packed_coordinate))
        return false;
    switch (type) {
    case 0:
    case 2: return p.alpha == 255;
    case 1:
    case 3: return true;
    case 4:
        return p.alpha == 255 && top_bits_only(p.red, 3) && top_bits_only(p.green, 3) &&
               top_bits_only(p.blue, 2);
    case 5:
        return top_bits_only(p.red, 2) && top_bits_only(p.green, 2) && top_bits_only(p.blue, 2) &&
               top_bits_only(p.alpha, 2);
    default: return false;
    }
}

pixel quantise(int type, const pixel &p) {
    pixel q = p;
    if (!has_alpha(type)) q.alpha = 255;
    if (type == 4) {
        // Low bits are cleared, not rounded or rescaled: a red of 0xFF becomes 0xE0.
        q.red &= 0xE0, q.green &= 0xE0, q.blue &= 0xC0;
    } else if (type == 5) {
        q.red &= 0xC0, q.green &= 0xC0, q.blue &= 0xC0, q.alpha &= 0xC0;
    }
    return q;
}

// Packed types when every coordinate fits in 12 bits; within a family, the one-byte colours when
// every pixel is exact in them, else no alpha byte when every pixel is opaque.
int choose_type(std::span<const pixel> pixels) {
    if (pixels.empty()) return -1;
    bool packed = true, opaque = true, fits_332 = true, fits_2222 = true;
    for (const pixel &p : pixels) {
        packed = packed && p.x <= max_packed_coordinate && p.y <= max_packed_coordinate;
        opaque = opaque && p.alpha == 255;
        fits_332 = fits_332 && exact(4, p);
        fits_2222 = fits_2222 && exact(5, p);
    }
    if (!packed) return opaque ? 0 : 1;
    // Type 4 needs alpha 255 and type 5 rules it out, so the two never both fit. A run mixing
    // opaque and half-transparent pixels gets type 3.
    if (fits_332) return 4;
    if (fits_2222) return 5;
    return opaque ? 2 : 3;
}

std::vector<std::vector<uint8_t>> encode(std::span<const pixel> pixels, int type) {
    // `type` must be 0 to 5, so the -1 of choose_type must not come here. Type 2 fits 191 records
    // of 6 bytes, so 400 pixels make datagrams of 191, 191 and 18.
    const size_t size = record_size[size_t(type)], per = records_per_datagram(type);
    std::vector<std::vector<uint8_t>> datagrams;
    datagrams.reserve((pixels.size() + per - 1) / per);
    for (size_t first = 0; first < pixels.size(); first += per) {
        size_t count = std::min(per, pixels.size() - first);
        std::vector<uint8_t> &d = datagrams.emplace_back(header_size + count * size);
        d[0] = uint8_t(type);
        d[1] = 0;
        for (size_t i = 0; i < count; ++i)
            put_record(type, pixels[first + i], d.data() + header_size + i * size);
    }
    return datagrams;
}

void datagram_builder::hand_on(int type) {
    open_datagram &d = open[size_t(type)];
    d.bytes[0] = uint8_t(type);
    d.bytes[1] = 0;
    // The span points into the builder's own buffer, which the next records overwrite, so a sink
    // must copy what it keeps.
    sink(std::span(d.bytes.data(), d.length));
    d.length = header_size;
}

std::vector<std::vector<uint8_t>> encode_cheapest(std::span<const pixel> pixels) {
    std::vector<std::vector<uint8_t>> datagrams;
    datagram_builder builder(
        [&](std::span<const uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); });
    for (const pixel &p : pixels)
        if (p.alpha != 0) builder.add(cheapest_type(p), p);
    // Without this, the records in datagrams not yet full would be lost.
    builder.flush();
    return datagrams;
}

} // namespace wire
