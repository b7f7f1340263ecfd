/*
 * Turns an image into positioned pixel records and, for a forced type, rewrites in place those it
 * cannot carry exactly.
 */
#include "encode.h"

placement place(const rgba_image &image, long at_x, long at_y, long max_coordinate) {
    placement result;
    result.pixels.reserve(size_t(image.width) * image.height);
    for (unsigned row = 0; row < image.height; ++row) {
        for (unsigned column = 0; column < image.width; ++column) {
            const uint8_t *p = &image.rgba[(size_t(row) * image.width + column) * 4];
            // Tested before the bounds, so transparent pixels beyond the edge do not count as
            // outside.
            if (p[3] == 0) continue;
            long x = at_x + column, y = at_y + row;
            // With at_x = -2, columns 0 and 1 are counted outside and column 2 lands at x = 0. The
            // casts below keep the value only while `max_coordinate` is at most 0xFFFF.
            if (x < 0 || y < 0 || x > max_coordinate || y > max_coordinate) {
                ++result.outside;
                continue;
            }
            result.pixels.push_back({uint16_t(x), uint16_t(y), p[0], p[1], p[2], p[3]});
        }
    }
    return result;
}

size_t quantise_all(std::vector<wire::pixel> &pixels, int type) {
    size_t changed = 0;
    for (wire::pixel &p : pixels) {
        if (!wire::exact(type, p)) {
            p = wire::quantise(type, p);
            ++changed;
        }
    }
    return changed;
}

std::string loss_description(int type) {
    return type == 4   ? "colours keep their top 3-3-2 bits and are drawn opaque"
           : type == 5 ? "colours and alpha keep their top 2 bits"
                       : "translucent pixels are drawn opaque";
}
