/*
 * Walks the first tag directory of a TIFF block in search of the orientation, falling back to 1
 * (upright) on data it cannot follow. The byte order read at the start governs every later number,
 * and has() must pass before u16() or u32() is called, as those index the bytes directly.
 */
#include "exif.h"

#include <cstring>

namespace {

struct tiff_reader {
    std::span<const uint8_t> bytes;
    bool little = false;

    // `at` is compared first so that the subtraction cannot wrap; a plain at + n could overflow.
    bool has(size_t at, size_t n) const { return at <= bytes.size() && n <= bytes.size() - at; }
    unsigned u16(size_t at) const {
        const uint8_t *p = &bytes[at];
        return little ? p[0] | p[1] << 8 : p[0] << 8 | p[1];
    }
    uint32_t u32(size_t at) const {
        const uint8_t *p = &bytes[at];
        return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                            uint32_t(p[3]) << 24
                      : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                            uint32_t(p[3]);
    }
};

} // namespace

int exif_orientation(std::span<const uint8_t> tiff) {
    tiff_reader r{tiff};
    if (!r.has(0, 8)) return 1;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        r.little = true;
    else if (tiff[0] != 'M' || tiff[1] != 'M')
        return 1;
    if (r.u16(2) != 42) return 1;
    const size_t ifd = r.u32(4);
    if (!r.has(ifd, 2)) return 1;
    const unsigned entries = r.u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        // Entries of 12 bytes follow a 2-byte count: with the directory at 8, entry 1 starts at 8
        // + 2 + 12 = 22.
        const size_t entry = ifd + 2 + size_t(i) * 12;
        if (!r.has(entry, 12)) return 1;
        if (r.u16(entry) != 0x0112) continue;
        // SHORT, one value, held in the entry itself (LONG seen from some writers too).
        const unsigned type = r.u16(entry + 2);
        // A SHORT fills only the first two bytes of the value field, so in big-endian data a 6
        // followed by zeros would read as 393216 if taken as a LONG.
        unsigned value = type == 3 ? r.u16(entry + 8) : type == 4 ? unsigned(r.u32(entry + 8)) : 0;
        return value >= 1 && value <= 8 ? int(value) : 1;
    }
    return 1;
}

int exif_orientation_of_app1(std::span<const uint8_t> app1) {
    static constexpr uint8_t mark[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (app1.size() < sizeof mark || memcmp(app1.data(), mark, sizeof mark) != 0) return 1;
    return exif_orientation(app1.subspan(sizeof mark));
}
