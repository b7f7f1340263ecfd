// Pictures made ready for the canvas before they become records: scaled to fit a box (--fit)
// and dithered to a forced one-byte colour type (--dither), stills whole and moving pictures
// frame by frame.
#pragma once

#include "fit.h"
#include "frames.h"

#include <memory>
#include <optional>

// The size a picture of `width` x `height` is sent at: fitted into `fit` when there is one, else
// its own. Exits 2 when the fitted picture would be larger than is made in memory.
picture_size sent_size(unsigned width, unsigned height, const std::optional<picture_size> &fit);

// The still scaled into `fit`, if there is one. Exits 1 when memory runs out.
rgba_image fit_still(rgba_image image, const std::optional<picture_size> &fit);

// Frames of `source` (each `width` x `height`) scaled to `size`, and given the ordered dither of
// `dither_type` when that is 4 or 5: it depends only on each pixel's colour and position, so a
// pixel that stays the same from frame to frame stays the same after dithering, and the delta
// taken after it holds only what moved. `source` itself when there is nothing to do.
std::unique_ptr<frame_source> prepare_frames(std::unique_ptr<frame_source> source, unsigned width,
                                             unsigned height, picture_size size, int dither_type);
