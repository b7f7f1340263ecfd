// Moving pictures as the player sees them: frames that arrive from a source, each due at a time.
#pragma once

#include "transport.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// One frame's pixels, rows top to bottom, `channels` bytes each: 3 (RGB, opaque) or 4 (RGBA).
struct frame_view {
    unsigned width = 0, height = 0, channels = 3;
    const uint8_t *data = nullptr;
};

struct timed_frame {
    frame_view view;
    size_t index = 0;           // counted from the first frame of the first pass
    clock_type::time_point due; // when it is to be shown
};

class frame_source {
  public:
    virtual ~frame_source() = default;

    // Waits for the frame after the one last returned, then returns the newest frame that has
    // arrived and is due by now, or the next one when none is due yet: frames passed over are
    // skipped. The last frame of a clip is never passed over. Nothing once the clip has ended,
    // when it failed (see error) or when interrupted. The frame stays valid until the next call.
    virtual std::optional<timed_frame> next() = 0;

    // When the last frame stops being shown, for clips that hold it (a GIF's last delay);
    // nothing for streams, which end once their last frame is sent.
    virtual std::optional<clock_type::time_point> end() const { return std::nullopt; }

    // Why the clip ended early, if it did; and a note about its end (bytes dropped).
    virtual std::string error() const { return {}; }
    virtual std::string warning() const { return {}; }
};
