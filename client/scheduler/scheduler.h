// The one frame loop: follows the clock, takes each due frame from the source, has every canvas
// encode its part, and hands the canvases' datagrams to the transport in batched sends,
// interleaved so that every screen changes together, each canvas at its own pace.
#pragma once

#include "clock.h"
#include "error.h"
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

// How the sending of a frame ended when nothing failed.
enum class frame_sent { whole, interrupted };

// Sends the datagrams that `encode_frame` left on every canvas: each canvas's in runs of one
// size (up to batched::max_datagrams, and no longer than the pacers' burst), the runs of all
// canvases interleaved, each run as its canvas's pacer admits it. A canvas of a wall that
// refuses is warned of and left out; on a lone canvas a refusal ends the frame with an error, as
// a failing network does.
result<frame_sent> send_frame(canvas_set &set, transport &net, pipeline_clock &clock,
                              reporter &report, play_progress &progress);

// Takes what the network reported for every canvas after the frame was sent (a refusal that
// came back late) as send_frame takes it: a wall's canvas that refused is left out; an error
// when a lone canvas refused or the network failed.
outcome settle(canvas_set &set, transport &net, reporter &report);

// Plays `source` onto the canvases until it ends, fails, every canvas has refused, or an
// interrupt comes. A still's frames are sent whole; a moving picture's frames as what changed,
// whole again at each refresh. The canvases are aimed at the source's size here.
play_result play(frame_source &source, canvas_set &set, transport &net, pipeline_clock &clock,
                 reporter &report, const schedule_settings &settings);
