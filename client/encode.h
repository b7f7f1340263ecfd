// How pictures become records: placing an image's pixels on the screen, fitting them to a type,
// and sending a moving picture frame by frame as only what changed.
#pragma once

#include "frames.h"
#include "image.h"
#include "wire.h"

#include <cmath>
#include <string>
#include <vector>

struct placement {
    std::vector<wire::pixel> pixels; // in screen order, alpha 0 left out
    size_t outside = 0;              // pixels beyond `max_coordinate`, left out
};

// The image's pixels at (at_x, at_y), without those that draw nothing (alpha 0) and those whose
// coordinates would exceed `max_coordinate`.
placement place(const rgba_image &image, long at_x, long at_y, long max_coordinate);

// Replaces every pixel that `type` cannot carry exactly by what the server will draw for it, and
// returns how many were replaced.
size_t quantise_all(std::vector<wire::pixel> &pixels, int type);

// What a forced lossy `type` does to the pixels it cannot carry, for the warning; `dithered` when
// their colours were dithered to the type's levels rather than cut.
std::string loss_description(int type, bool dithered = false);

// Frames of one size, placed at (at_x, at_y), turned into records of what changed since the last
// frame sent: a pixel goes out when its value as the server decodes it differs from the value
// last sent for it. Each record is of its pixel's cheapest type, or of the forced type.
class frame_encoder {
  public:
    // `forced_type` -1 chooses per pixel. Pixels whose coordinates the types cannot reach (past
    // 0xFFFF, or 0xFFF for a forced packed type, or below 0) are left out.
    frame_encoder(unsigned width, unsigned height, long at_x, long at_y, int forced_type);

    struct counts {
        size_t records = 0;
        size_t inexact = 0; // pixels a forced type could not carry exactly
    };

    // Adds to `out` the records for `f` (of the encoder's size), every visible pixel when
    // `whole`, else those that changed. Pixels of alpha 0, and those a forced type decodes to
    // alpha 0, are never sent. Does not flush `out`.
    counts encode(const frame_view &f, bool whole, wire::datagram_builder &out);

    // Pixels of a frame that lie where no type reaches.
    size_t outside() const { return size_t(width) * height - visible_pixels(); }

  private:
    unsigned width, height;
    long at_x, at_y;
    int forced_type;
    unsigned first_column = 0, end_column = 0, first_row = 0, end_row = 0; // the visible part
    std::vector<uint32_t> sent;            // RGBA as decoded, red in the low byte; 0: nothing sent
    std::vector<unsigned> changed_columns; // of the row being encoded, and their values
    std::vector<uint32_t> changed_values;

    size_t visible_pixels() const {
        return size_t(end_column - first_column) * (end_row - first_row);
    }
    template <unsigned channels, bool forced>
    counts encode_rows(const frame_view &f, bool whole, wire::datagram_builder &out);
};

// When a whole frame is sent again, so that a screen that lost datagrams or was painted over
// heals: the first frame due at or after each multiple of `every` seconds since the start.
class refresh_schedule {
  public:
    explicit refresh_schedule(double every) : every(every), next(every) {}

    // True when the frame due `at` seconds after the start is to be sent whole.
    bool whole(double at) {
        if (every <= 0 || at < next) return false;
        next = (std::floor(at / every) + 1) * every;
        return true;
    }

  private:
    double every, next;
};
