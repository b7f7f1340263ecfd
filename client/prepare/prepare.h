// Pictures made ready for the canvas before they become records: scaled to fit a box (--fit)
// and dithered to a forced one-byte colour type (--dither), the whole virtual picture at once,
// stills once and moving pictures frame by frame.
#pragma once

#include "fit.h"
#include "source.h"

#include <memory>
#include <optional>
#include <string>

struct prepare_settings {
    std::optional<picture_size> fit;
    int dither_type = -1; // 4 or 5 dithers to that type's colours; any other leaves them
};

// The size a picture of `width` x `height` is sent at: fitted into `fit` when there is one, else
// its own. A usage error when the fitted picture would be larger than is made in memory.
result<picture_size> sent_size(unsigned width, unsigned height,
                               const std::optional<picture_size> &fit);

struct prepared {
    std::unique_ptr<frame_source> source;
    std::string warning; // what dithering does to every frame of a moving picture
    // That a picture larger than a 1920x1080 screen goes unscaled, and how to scale it; the
    // canvas's own size is unknown to the sender, so this is a note, not a warning.
    std::string note;
};

// The frames of `source` scaled to their sent size and dithered: a still by error diffusion
// (rows in serpentine order), moving pictures by an ordered dither that depends only on each
// pixel's colour and position, so that a pixel that stays the same from frame to frame stays
// the same after dithering and the delta taken after it holds only what moved. A dithered
// still's frames keep the undithered picture beside them (frame_view::undithered). `source`
// itself when there is nothing to do.
result<prepared> prepare(std::unique_ptr<frame_source> source, const prepare_settings &settings);
