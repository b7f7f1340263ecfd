// What a screen should show, worked out from the drawing protocol's rules alone: each record
// type carries what its layout holds; a pixel lands only inside the screen; alpha below 255
// mixes new and old in 256ths, each term rounded down.
#pragma once

#include "wire.h"

#include <cstdint>
#include <vector>

// The pixel as it arrives after travelling as `type`.
inline wire::pixel carried(int type, wire::pixel p) {
    if (type == 0 || type == 2 || type == 4) p.alpha = 255;
    if (type == 4) p.red &= 0xE0, p.green &= 0xE0, p.blue &= 0xC0;
    if (type == 5) p.red &= 0xC0, p.green &= 0xC0, p.blue &= 0xC0, p.alpha &= 0xC0;
    return p;
}

inline uint8_t mix(uint8_t old_value, uint8_t new_value, uint8_t alpha) {
    if (alpha == 255) return new_value;
    return uint8_t(((old_value * (256 - alpha)) >> 8) + ((new_value * alpha) >> 8));
}

struct screen_model {
    unsigned width, height;
    std::vector<uint8_t> rgb; // starts black, as the cleared screen does

    screen_model(unsigned w, unsigned h) : width(w), height(h), rgb(size_t(w) * h * 3, 0) {}

    void draw(const wire::pixel &p) {
        if (p.x >= width || p.y >= height) return;
        uint8_t *q = &rgb[(size_t(p.y) * width + p.x) * 3];
        q[0] = mix(q[0], p.red, p.alpha);
        q[1] = mix(q[1], p.green, p.alpha);
        q[2] = mix(q[2], p.blue, p.alpha);
    }
};
