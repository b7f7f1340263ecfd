// Turning pictures upright as viewers do: a JPEG's EXIF Orientation and a video's display matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The EXIF Orientation codes: 1 upright, 2 mirrored left-right, 3 turned half round, 4 mirrored
// top-bottom, 5 mirrored along the main diagonal, 6 to be turned a quarter clockwise, 7 mirrored
// along the other diagonal, 8 to be turned a quarter anticlockwise.
constexpr bool turns_sideways(int orientation) {
    return orientation >= 5 && orientation <= 8;
}

// The orientation that shows a stream upright whose display matrix turns it `degrees`
// anticlockwise (as av_display_rotation_get gives it), to the nearest quarter.
int orientation_of_rotation(double degrees);

// `in` (width x height, 4 bytes a pixel, rows `stride` apart) shown upright by `orientation`
// into `out`, packed; sideways orientations swap the sides.
void orient(const uint8_t *in, unsigned width, unsigned height, size_t stride, int orientation,
            std::vector<uint8_t> &out);
