// Where pictures come from, as the pipeline sees them: frames, each due at a time. A still
// (image file, fill, test card) is a source of one frame; an animation and a video stream are
// sources of many. A moving source follows the pipeline's clock, given when it is opened (never
// the system's clock or the interrupt flag), and passes over late frames by pass_over_late.
//
// Adding a source: a file in sources/ with a function that opens it (a still is a picture handed
// to still_source), one row in the option table (cli/options.cpp) and one line in open_source
// (cli/sources.cpp).
#pragma once

#include "clock.h"
#include "image.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// One frame's pixels, rows top to bottom, `channels` bytes each: 3 (RGB, opaque) or 4 (RGBA).
// Rows start `row_bytes` apart (0: packed, width * channels).
struct frame_view {
    unsigned width = 0, height = 0, channels = 3;
    const uint8_t *data = nullptr;
    size_t row_bytes = 0;
    // The same pixels before a lossy dither changed them, for counting what a type cannot carry.
    const uint8_t *undithered = nullptr;

    size_t stride() const { return row_bytes ? row_bytes : size_t(width) * channels; }
    const uint8_t *row(unsigned y) const { return data + size_t(y) * stride(); }
};

struct timed_frame {
    frame_view view;
    size_t index = 0;           // counted from the first frame of the first pass
    clock_type::time_point due; // when it is to be shown (a still's: at once, the clock's zero)
};

// The one rule of every moving source that falls behind: from the frame about to be shown, it
// moves on while the frame after it is due by `now`, so that the newest due frame is shown; the
// last frame is never passed over, as none comes after it. `has_after()` is whether a frame
// follows, `due_after()` when that one is due, `move_on()` makes it the frame to show.
template <class HasAfter, class DueAfter, class MoveOn>
void pass_over_late(clock_type::time_point now, HasAfter has_after, DueAfter due_after,
                    MoveOn move_on) {
    while (has_after() && due_after() <= now)
        move_on();
}

class frame_source {
  public:
    virtual ~frame_source() = default;

    // The size of every frame.
    virtual picture_size size() const = 0;

    // A still: each frame is the same picture, painted whole (again, with --loop).
    virtual bool still() const { return false; }

    // Waits for the frame after the one last returned, then returns the newest frame that has
    // arrived and is due by now, or the next one when none is due yet: frames passed over are
    // skipped. The last frame of a clip is never passed over. Nothing once the clip has ended,
    // when it failed (see failed) or when interrupted. The frame stays valid until the next call.
    virtual std::optional<timed_frame> next() = 0;

    // When the last frame stops being shown, for clips that hold it (a GIF's last delay);
    // nothing for streams, which end once their last frame is sent.
    virtual std::optional<clock_type::time_point> end() const { return std::nullopt; }

    // Why the clip ended early, if it did; and a note about its end (bytes dropped).
    virtual std::optional<error> failed() const { return std::nullopt; }
    virtual std::string warning() const { return {}; }
};

// A still picture as a source: one frame, due at once; with `loop`, the same frame again and
// again until the pipeline is interrupted. `warning` is its note (damage its decoder passed
// over, a profile that could not be used).
std::unique_ptr<frame_source> still_source(rgba_image picture, bool loop, std::string warning = {});
