// Scaling pictures to fit a box on the canvas, in linear light and with premultiplied alpha.
#pragma once

#include "image.h"

#include <optional>
#include <vector>

// The size of a `width` x `height` picture scaled to fit inside `box`, keeping its aspect ratio:
// the side that meets the box first becomes exactly the box's side, the other is rounded to the
// nearest pixel (halves up, at least 1). Down and up.
picture_size fitted_size(unsigned width, unsigned height, picture_size box);

// `image` resampled to `size`: colours in linear light, weighted by alpha (premultiplied) so that
// transparent pixels lend no colour to their neighbours; an area average on a side that shrinks,
// Catmull-Rom on a side that grows, edges extended by their last pixel. An image already of that
// size comes back unchanged. Nothing when the resampler cannot get memory.
std::optional<rgba_image> scale_image(const rgba_image &image, picture_size size);

// The same for pixels of `channels` bytes (3: RGB, opaque; 4: RGBA), rows top to bottom, from
// `in` of size `from` into `out` of size `to`, which holds to.width * to.height * channels bytes.
// False when the resampler cannot get memory.
bool scale_pixels(const uint8_t *in, picture_size from, unsigned channels, uint8_t *out,
                  picture_size to);

// A part of a resampling done on its own: output pixels [out_x, out_x + out_width) x [out_y,
// out_y + out_height) made from the input pixels [in_x, in_x + in_width) x [in_y, in_y +
// in_height), which hold every input pixel that reaches them.
struct fit_tile {
    unsigned in_x, in_y, in_width, in_height;
    unsigned out_x, out_y, out_width, out_height;
};

// How scale_pixels splits the resampling from `from` to `to`: the resampler's set-up costs the
// product of input and output along each side that shrinks, so a large picture is made in tiles
// of at most `side` output pixels along each such side, each from its own part of the input; the
// whole cost is then a constant times the input and output pixels. One tile when that product is
// small.
std::vector<fit_tile> fit_tiles(picture_size from, picture_size to, unsigned side = 256);
