// How frames become records: each pixel of what changed since the last frame sent, in its
// cheapest exact type or a forced one, and the schedule of frames sent whole.
#pragma once

#include "source.h"
#include "wire.h"

#include <cmath>
#include <vector>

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
    // alpha 0, are never sent. `inexact` counts the sent pixels that the forced type cannot carry
    // as they were before a dither (f.undithered), or as they are. Does not flush `out`.
    counts encode(const frame_view &f, bool whole, wire::datagram_builder &out);

    // Pixels of a frame that lie where no type reaches.
    size_t outside() const { return size_t(width) * height - visible_pixels(); }

    // The pixels of `f` that draw something (alpha above 0), within the reach of the types and
    // beyond it.
    struct reach {
        size_t inside = 0, outside = 0;
    };
    reach drawn(const frame_view &f) const;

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
