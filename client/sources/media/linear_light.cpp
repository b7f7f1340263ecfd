/*
 * Converts rows of RGBA to planes of linear light and back by table lookup, so that no power
 * function runs per pixel. Both tables are filled from the curve functions on first use and only
 * read afterwards, so threads working on separate bands can share them. Opaque rows go first
 * through the vector loops of light_rows.h, and scalar loops finish the pixels these leave; rows
 * with alpha are weighted and unweighted here one pixel at a time.
 */
#include "linear_light.h"

#include "light_rows.h"

#include <cmath>
#include <vector>

namespace {

double decode(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double encode(double l) {
    return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

struct tables {
    // Gathering reads four bytes at each index, so light 65535 touches bytes 65535 to 65538.
    std::array<uint32_t, 256> light{}; // each at most 65535; 32 bits a value for gathering
    std::vector<uint8_t> srgb = std::vector<uint8_t>(65536 + 3); // 3 more for gathering

    tables() {
        for (unsigned v = 0; v < 256; ++v)
            light[v] = uint32_t(std::lround(65535 * decode(v / 255.0)));
        for (unsigned l = 0; l < 65536; ++l)
            srgb[l] = uint8_t(std::lround(255 * encode(l / 65535.0)));
    }
};

// The static local is built once, even when several threads make the first call together.
const tables &table() {
    static const tables made;
    return made;
}

} // namespace

uint16_t linear_of(uint8_t v) {
    return uint16_t(table().light[v]);
}

uint8_t srgb_of(uint16_t l) {
    return table().srgb[l];
}

light_planes planes_from(const light_planes &planes, unsigned first) {
    light_planes from = planes;
    // Absent planes stay null, such as alpha in opaque frames; strides count samples, so no byte
    // scaling is needed.
    for (size_t i = 0; i < from.plane.size(); ++i)
        if (from.plane[i]) from.plane[i] += first * from.stride[i];
    return from;
}

void to_light(const uint8_t *rgba, size_t stride, unsigned width, unsigned rows, bool alpha,
              const light_planes &out) {
    const std::array<uint32_t, 256> &light = table().light;
    for (unsigned y = 0; y < rows; ++y) {
        const uint8_t *p = rgba + y * stride;
        uint16_t *r = out.plane[0] + y * out.stride[0], *g = out.plane[1] + y * out.stride[1],
                 *b = out.plane[2] + y * out.stride[2];
        if (!alpha) {
            const size_t done = light_of_row(p, width, light.data(), r, g, b);
            p += done * 4;
            // The planes are indexed from the row's start, while p has already moved past the
            // finished pixels.
            for (unsigned x = unsigned(done); x < width; ++x, p += 4) {
                r[x] = uint16_t(light[p[0]]);
                g[x] = uint16_t(light[p[1]]);
                b[x] = uint16_t(light[p[2]]);
            }
            continue;
        }
        uint16_t *a = out.plane[3] + y * out.stride[3];
        for (unsigned x = 0; x < width; ++x, p += 4) {
            const uint32_t k = p[3];
            // Since 65535 is 255 * 257, white at alpha 128 gives 32896, exactly the alpha stored
            // below: colour never exceeds alpha here.
            r[x] = uint16_t((light[p[0]] * k + 127) / 255);
            g[x] = uint16_t((light[p[1]] * k + 127) / 255);
            b[x] = uint16_t((light[p[2]] * k + 127) / 255);
            a[x] = uint16_t(k * 257);
        }
    }
}

void from_light(const light_planes &in, unsigned width, unsigned rows, bool alpha, uint8_t *rgba,
                size_t stride) {
    const uint8_t *srgb = table().srgb.data();
    for (unsigned y = 0; y < rows; ++y) {
        uint8_t *p = rgba + y * stride;
        const uint16_t *r = in.plane[0] + y * in.stride[0], *g = in.plane[1] + y * in.stride[1],
                       *b = in.plane[2] + y * in.stride[2];
        if (!alpha) {
            const size_t done = srgb_of_row(r, g, b, width, srgb, p);
            p += done * 4;
            for (unsigned x = unsigned(done); x < width; ++x, p += 4) {
                p[0] = srgb[r[x]];
                p[1] = srgb[g[x]];
                p[2] = srgb[b[x]];
                p[3] = 255;
            }
            continue;
        }
        const uint16_t *a = in.plane[3] + y * in.stride[3];
        for (unsigned x = 0; x < width; ++x, p += 4) {
            const uint32_t k = a[x];
            auto colour = [&](uint32_t c) {
                // Avoids dividing by zero where the pixel is fully transparent.
                if (k == 0) return uint8_t(0);
                // Fits 32 bits: 65535 * 65535 + 32767 is 4294868992.
                const uint32_t l = (c * 65535 + k / 2) / k;
                // Colour above its alpha would give a light past 65535 and index outside the
                // table.
                return srgb[l > 65535 ? 65535 : l];
            };
            p[0] = colour(r[x]);
            p[1] = colour(g[x]);
            p[2] = colour(b[x]);
            // Rounds to the nearest step of 257: 32896 becomes 128 again, 65535 becomes 255.
            p[3] = uint8_t((k + 128) / 257);
        }
    }
}
