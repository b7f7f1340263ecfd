// Dithering colours to the one-byte colours of record types 4 (3-3-2) and 5 (2-2-2-2).
//
// Both dithers leave only colours that the type carries exactly, so the server draws them as
// they are; a colour beyond the brightest level the type can show (224 for red and green in
// 3-3-2, 192 for blue and for every channel in 2-2-2-2) is shown as that level. Alpha is left as
// it is, and pixels that draw nothing (alpha 0; for type 5 also alpha below 64, which it cuts
// to 0) are left out. A picture whose colours are already exact comes back unchanged.
#pragma once

#include "image.h"

namespace dither {

// True for the types whose colours lose bits: 4 and 5.
constexpr bool lossy(int type) {
    return type == 4 || type == 5;
}

// Floyd-Steinberg error diffusion in serpentine order (rows alternately left to right and right
// to left): the average colour over any small area stays as close to the picture's as the
// type's levels allow. For still pictures. Other types leave the image as it is.
void diffuse(rgba_image &image, int type);

// Ordered dither with an 8x8 Bayer matrix: each pixel's result depends only on its own colour
// and position, so a pixel that is the same in two frames is the same after dithering and a
// still scene does not shimmer. For moving pictures. Other types leave the image as it is.
void ordered(rgba_image &image, int type);

// The same for pixels of `channels` bytes (3: RGB, opaque; 4: RGBA), rows top to bottom.
void ordered(uint8_t *pixels, unsigned width, unsigned height, unsigned channels, int type);

} // namespace dither
