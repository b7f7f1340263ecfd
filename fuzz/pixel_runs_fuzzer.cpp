// The SIMD record walk against the scalar pixel writer, as a differential target: every datagram
// is drawn by draw_datagram (on an instruction set the input picks among those this processor
// has) onto one screen, and record by record through write_pixel_to_screen onto a second; the two
// framebuffers must then be equal, byte for byte. The framebuffer ends right at a no-access page
// and each datagram lies in a heap block of exactly its length, so that AddressSanitizer or the
// page sees any access past either.
//
// Input: 6 bytes of geometry, then datagrams, each a 2-byte little-endian length, a mode byte and
// the bytes.
//   byte 0: bit 0 picks 24 or 32 bpp; the other bits pick the instruction set
//   byte 1: xres - 1 (1 to 256)      byte 2: low 6 bits, yres - 1 (1 to 64)
//   byte 3: padding bytes per line   byte 4: bytes cut from the end of the mapping
//   byte 5: seed of the framebuffer's first content
// With bit 0 of the mode byte, the datagram's records are made into runs before drawing: each
// record after the first whose first byte is below 0xF0 gets the coordinates of the pixel right
// of the record before it (in the record's own layout, so x wraps where the layout does), so that
// random bytes give long runs broken at random places.
#include "datagram.h"
#include "guarded_screen.h"
#include "pixel_runs.h"
#include "screenbuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <hwy/targets.h>
#include <vector>

namespace {

void write_coordinates(uint8_t *record, unsigned type, unsigned x, unsigned y) {
    if (type <= 1) {
        record[0] = uint8_t(x), record[1] = uint8_t(x >> 8);
        record[2] = uint8_t(y), record[3] = uint8_t(y >> 8);
    } else {
        record[0] = uint8_t(x);
        record[1] = uint8_t(((x >> 8) & 0x0F) << 4 | (y & 0x0F));
        record[2] = uint8_t(y >> 4);
    }
}

void make_runs(uint8_t *datagram, size_t len) {
    if (len <= records_offset || datagram[0] > 5) return;
    const unsigned type = datagram[0];
    const size_t size = record_sizes[type];
    const unsigned largest = type <= 1 ? 0xFFFF : 0xFFF;
    for (size_t at = records_offset + size; at + size <= len; at += size) {
        if (datagram[at] >= 0xF0) continue;
        const decoded_pixel before = decode_record(type, datagram + at - size);
        write_coordinates(datagram + at, type, (before.x + 1) & largest, before.y);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    static const std::vector<int64_t> targets = pixel_runs_targets();
    pixel_runs_choose(targets[(data[0] >> 1) % targets.size()]);
    const geometry g = read_geometry(data);
    const uint8_t seed = data[5];
    data += 6, size -= 6;

    const guarded_screen screen(g.smem_len);
    uint8_t *fb = screen.bytes();
    for (size_t i = 0; i < g.smem_len; ++i)
        fb[i] = uint8_t(i * 131 + seed);
    std::vector<uint8_t> reference(fb, fb + g.smem_len);

    while (size >= 3) {
        size_t len = data[0] | size_t(data[1]) << 8;
        const bool runs = data[2] & 1;
        data += 3, size -= 3;
        len = std::min({len, size, datagram_capacity});
        uint8_t *datagram = static_cast<uint8_t *>(malloc(len ? len : 1));
        memcpy(datagram, data, len);
        if (runs) make_runs(datagram, len);
        data += len, size -= len;

        attach(fb, g);
        draw_datagram(datagram, len);
        attach(reference.data(), g);
        if (len > records_offset && datagram[0] <= 5) {
            const size_t record = record_sizes[datagram[0]];
            for (size_t at = records_offset; at + record <= len; at += record) {
                const decoded_pixel p = decode_record(datagram[0], datagram + at);
                write_pixel_to_screen(uint16_t(p.x), uint16_t(p.y), p.red, p.green, p.blue,
                                      p.alpha);
            }
        }
        free(datagram);
        if (memcmp(fb, reference.data(), g.smem_len) != 0)
            abort(); // the walk drew something other than the pixel writer would
    }
    pixel_runs_choose(0);
    return 0;
}
