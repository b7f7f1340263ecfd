// The one frame loop: follows the clock, takes each due frame from the source and hands it to the
// player (player.h), which has every canvas encode its part and sends the canvases' datagrams,
// interleaved so that every screen changes together, each canvas at its own pace.
#pragma once

#include "clock.h"
#include "error.h"
#include "player.h"
#include "report.h"
#include "source.h"
#include "targets.h"
#include "transport.h"

#include <optional>

struct schedule_settings {
    double refresh = 2; // seconds between frames sent whole, so that lost datagrams heal; 0 never
};

struct play_result {
    play_progress progress;
    size_t started = 0; // frames whose sending began (a still's passes)
    double seconds = 0;
    bool interrupted = false;
    // Why the run ended early: the source failed, a lone canvas refused, the network failed.
    // `fatal` when it ended in the middle of sending (nothing to sum up).
    std::optional<error> failed;
    bool fatal = false;
};

// Plays `source` onto the canvases until it ends, fails, every canvas has refused, or an
// interrupt comes. A still's frames are sent whole; a moving picture's frames as what changed,
// whole again at each refresh. The canvases are aimed at the source's size here.
play_result play(frame_source &source, canvas_set &set, transport &net, pipeline_clock &clock,
                 reporter &report, const schedule_settings &settings);
