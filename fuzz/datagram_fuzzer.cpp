// Feeds arbitrary bytes, as receives of coalesced datagrams with an arbitrary segment size,
// through the real segment split, record walk and pixel writer onto a memory framebuffer whose
// geometry the input chooses. The framebuffer ends right at a no-access page, each receive lies
// in a heap block of exactly its length (so AddressSanitizer sees any read past it), and after
// each receive:
// - every byte that is not part of a visible pixel must be as it was: line padding, the fourth
//   byte at 32 bpp, and everything past the last visible pixel;
// - the screen must equal a second screen on which the segments were drawn one by one, each cut
//   to 1152 bytes and copied into a heap block of its own, as separate receives would leave them.
//
// Input: 5 bytes of geometry, then receives, each a 2-byte little-endian length, a 2-byte
// little-endian segment size (0: one datagram, as without the kernel's control message) and
// the bytes.
//   byte 0: bit 0 picks 24 or 32 bpp
//   byte 1: xres - 1 (1 to 256)      byte 2: low 6 bits, yres - 1 (1 to 64)
//   byte 3: padding bytes per line   byte 4: bytes cut from the end of the mapping
#include "coalesced.h"
#include "datagram.h"
#include "guarded_screen.h"
#include "screenbuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// True for the bytes that the pixel writer may change: bytes 0 to 2 of a visible pixel that lies
// wholly inside the mapping.
std::vector<bool> writable_bytes(const geometry &g) {
    std::vector<bool> writable(g.smem_len, false);
    const unsigned p = g.bpp / 8;
    for (size_t y = 0; y < g.yres; ++y)
        for (size_t x = 0; x < g.xres; ++x) {
            size_t at = y * g.line_length + x * p;
            if (at + p <= g.smem_len) writable[at] = writable[at + 1] = writable[at + 2] = true;
        }
    return writable;
}

// What separate receives of the segments would draw: each segment on its own, cut to the
// receive buffer's 1152 bytes.
void draw_one_by_one(const uint8_t *bytes, size_t len, size_t segment) {
    const size_t step = segment == 0 ? std::max<size_t>(len, 1) : segment;
    size_t at = 0;
    do {
        const size_t kept = std::min({step, len - at, datagram_capacity});
        uint8_t *datagram = static_cast<uint8_t *>(malloc(kept ? kept : 1));
        memcpy(datagram, bytes + at, kept);
        draw_datagram(datagram, kept);
        free(datagram);
        at += step;
    } while (at < len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    const geometry g = read_geometry(data);
    data += 5, size -= 5;

    const guarded_screen screen(g.smem_len);
    uint8_t *fb = screen.bytes();
    for (size_t i = 0; i < g.smem_len; ++i)
        fb[i] = uint8_t(i * 131 + 7);

    std::vector<uint8_t> reference(fb, fb + g.smem_len);

    const std::vector<bool> writable = writable_bytes(g);
    std::vector<uint8_t> before(fb, fb + g.smem_len);
    while (size >= 4) {
        size_t len = data[0] | size_t(data[1]) << 8;
        const size_t segment = data[2] | size_t(data[3]) << 8;
        data += 4, size -= 4;
        len = std::min(len, size);
        uint8_t *received = static_cast<uint8_t *>(malloc(len ? len : 1));
        memcpy(received, data, len);
        attach(fb, g);
        const size_t count = draw_segments(received, len, segment);
        free(received);
        const size_t expected_count =
            segment == 0 || segment >= len ? 1 : (len + segment - 1) / segment;
        if (count != expected_count) abort(); // segments lost or invented
        attach(reference.data(), g);
        draw_one_by_one(data, len, segment);
        if (memcmp(fb, reference.data(), g.smem_len) != 0)
            abort(); // the split drew something other than separate datagrams would
        data += len, size -= len;

        // Only the blocks that changed are looked at byte by byte.
        constexpr size_t block = 64;
        for (size_t at = 0; at < g.smem_len; at += block) {
            size_t n = std::min(block, g.smem_len - at);
            if (memcmp(fb + at, before.data() + at, n) == 0) continue;
            for (size_t i = at; i < at + n; ++i)
                if (!writable[i] && fb[i] != before[i])
                    abort(); // a byte outside the visible pixels changed
            memcpy(before.data() + at, fb + at, n);
        }
    }
    return 0;
}
