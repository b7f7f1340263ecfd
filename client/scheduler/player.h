// The one frame step, shared by the frame loop (play) and the library: a player aims the
// canvases at pictures of a size, then sends each frame to them: encoded on every canvas (whole,
// or what changed since the last, whole again every refresh), handed to the transport in runs,
// interleaved across the canvases and paced. It keeps where it is aimed and where it stands.
#pragma once

#include "clock.h"
#include "error.h"
#include "report.h"
#include "source.h"
#include "targets.h"
#include "transport.h"

#include <optional>

// How the sending of a frame ended when nothing failed.
enum class frame_sent { whole, interrupted };

class player {
  public:
    // `refresh`: seconds between frames sent whole, so that lost datagrams heal; 0 never.
    player(canvas_set &set, transport &net, pipeline_clock &clock, reporter &report,
           double refresh);

    // Aims every canvas at pictures of `size` placed at the set's place (for a still, `still` is
    // its picture): fresh encoders, so the next frame goes whole, and the refresh schedule
    // starts again at it. A failure when nothing would be shown.
    outcome aim(picture_size size, const frame_view *still);
    bool aimed() const { return !aims.empty(); }

    // Sends frame `f`: whole when `still`, at the first frame after aim() and at each refresh
    // (counted from that first frame's due time), else what changed. Each canvas's datagrams go
    // in runs of one size (up to batched::max_datagrams, and no longer than the pacers' burst),
    // the runs of all canvases interleaved, each run as its canvas's pacer admits it. A canvas of
    // a wall that refuses is warned of and left out; on a lone canvas a refusal ends the frame
    // with an error, as a failing network does.
    result<frame_sent> send(const timed_frame &f, bool still);

    // Takes what the network reported for every canvas after the frame was sent (a refusal that
    // came back late) as send takes it.
    outcome settle();

    // The refresh from now on: frames are whole again `seconds` from now, and every `seconds`.
    void refresh_every(double seconds);

    const play_progress &progress() const { return where; }
    size_t started() const { return frames_started; } // frames whose sending began

  private:
    canvas_set &set;
    transport &net;
    pipeline_clock &clock;
    reporter &report;
    aim_of_set aims;
    double refresh_seconds;
    refresh_schedule refresh;
    std::optional<clock_type::time_point> refresh_start; // none until the first frame after aim
    play_progress where;
    size_t frames_started = 0;

    result<frame_sent> send_datagrams();
};
