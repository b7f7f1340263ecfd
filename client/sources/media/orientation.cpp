/*
 * Maps a display rotation to an orientation code, and copies a picture into its upright layout by
 * finding, for each output position, the source pixel that belongs there.
 */
#include "orientation.h"

#include <cmath>
#include <cstring>

int orientation_of_rotation(double degrees) {
    if (std::isnan(degrees)) return 1;
    // The angle is anticlockwise but the codes turn clockwise, hence the minus: 90 gives -1, which
    // the wrap below makes 3, so code 8.
    const long quarters = std::lround(-degrees / 90);
    switch (((quarters % 4) + 4) % 4) {
    case 1: return 6;
    case 2: return 3;
    case 3: return 8;
    default: return 1;
    }
}

void orient(const uint8_t *in, unsigned width, unsigned height, size_t stride, int orientation,
            std::vector<uint8_t> &out) {
    const bool sideways = turns_sideways(orientation);
    const unsigned out_w = sideways ? height : width, out_h = sideways ? width : height;
    out.resize(size_t(out_w) * out_h * 4);
    for (unsigned y = 0; y < out_h; ++y) {
        uint8_t *row = out.data() + size_t(y) * out_w * 4;
        for (unsigned x = 0; x < out_w; ++x) {
            // The source pixel that lands at (x, y).
            unsigned sx = x, sy = y;
            switch (orientation) {
            case 2: sx = width - 1 - x; break;
            case 3: sx = width - 1 - x, sy = height - 1 - y; break;
            case 4: sy = height - 1 - y; break;
            case 5: sx = y, sy = x; break;
            // In a picture 2 wide and 3 high, output (0, 0) reads source (0, 2): the bottom-left
            // pixel moves to the top left.
            case 6: sx = y, sy = height - 1 - x; break;
            case 7: sx = width - 1 - y, sy = height - 1 - x; break;
            case 8: sx = width - 1 - y, sy = x; break;
            default: break;
            }
            memcpy(row + size_t(x) * 4, in + size_t(sy) * stride + size_t(sx) * 4, 4);
        }
    }
}
