// How long a GIF's frame is shown: the rule that browsers follow, and FFmpeg's GIF demuxer too.
#pragma once

#include "image.h"
#include "source.h"

#include <memory>
#include <optional>
#include <vector>

// `fps` above 0 replaces the stored delays; a stored delay of 0 counts as 100 ms, as browsers do.
double frame_seconds(int delay_ms, double fps);

// The timing of a clip of stored delays (frame_seconds of each), for the clips' next() and end().
class clip_timing {
  public:
    clip_timing(const std::vector<int> &delays_ms, double fps, bool loop, pipeline_clock &clock);

    // The frame to show next: frame 0 at the first call, which starts the clock; then the newest
    // frame due by now after the last one picked, or the one after it when none is due yet (the
    // last frame of a pass that does not loop is never passed over). Nothing once a clip that
    // does not loop has shown its last frame.
    std::optional<size_t> pick();

    // When frame `index` (counted over all passes) is due; needs the clock started.
    clock_type::time_point due(size_t index) const;

    // When the last frame of a clip that does not loop stops being shown.
    std::optional<clock_type::time_point> end() const;

  private:
    bool loop;
    pipeline_clock *clock;
    std::vector<double> starts; // of each frame within a pass, in seconds
    double length = 0;          // of a pass
    std::optional<clock_type::time_point> start;
    size_t last = 0;
};
