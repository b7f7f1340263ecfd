// fbcanvas-send: paints an image, a solid fill, a test card or text onto an fbcanvas server, or
// plays an animated GIF, a raw video, lines of text or a ticker to it; or does either across a
// wall of several servers.
//
// It is one pipeline, a folder of client/ to each stage (docs/architecture.md):
//   source (sources/) -> prepare (prepare/) -> targets (targets/) -> the frame loop and its
//   player (scheduler/) -> transport (transport/), datagrams written by wire/.
// The command line is a table of options (cli/options.cpp), each row naming what it sets; the
// source is chosen from the options in one place (cli/sources.cpp); a source gives frames with
// their due times on the pipeline's clock; play() waits for each and hands it to the player,
// which encodes it on every canvas and sends it, paced and batched. Errors are values
// (error.h) all the way up to here, the one place that turns one into a message and an exit
// status. Start reading main() below.
#include "batched_send.h"
#include "console.h"
#include "dither.h"
#include "options.h"
#include "prepare.h"
#include "scheduler.h"
#include "sources.h"
#include "targets.h"
#include "transport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

[[noreturn]] void exit_with(const error &e) {
    print_message(e.message);
    if (e.kind == error_kind::usage) fputs("(see fbcanvas-send --help)\n", stderr);
    exit(e.kind == error_kind::usage ? 2 : 1);
}

template <class T> T take(result<T> r) {
    if (!r) exit_with(r.failed());
    return std::move(*r);
}

} // namespace

int main(int argc, char **argv) {
    const options o = take(parse_options(argc, argv));
    if (o.help) {
        fputs(usage_text(), stdout);
        return 0;
    }
    // A wall file is read and checked whole before the picture is even opened.
    const std::vector<wall_tile> tiles =
        o.wall.empty() ? std::vector{lone_canvas(o.host, o.port)} : take(load_wall(o.wall));

    pipeline_clock &clock = real_clock();
    // How wide a wall is: what text crosses when --fit gives no box.
    long wall_width = 0;
    for (const wall_tile &t : tiles)
        if (!o.wall.empty()) wall_width = std::max(wall_width, t.x + t.width);
    prepared ready = take(prepare(take(open_source(o, clock, unsigned(wall_width))),
                                  {o.fit, o.dither ? o.type : -1}));
    frame_source &source = *ready.source;
    const bool still = source.still();
    console_reporter report(still, isatty(2) != 0, o.quiet);
    if (!ready.warning.empty()) report.warn(ready.warning);
    // A wall's virtual canvas is as large as its screens together.
    if (!ready.note.empty() && o.wall.empty()) report.note(ready.note);

    // A still on one canvas goes in bursts of one batched send; walls and moving pictures keep
    // the bound that --help gives.
    const bool burst = still && o.wall.empty();
    const target_settings aimed{o.at_x, o.at_y, o.type, o.rate,
                                burst ? double(batched::max_datagrams) : pacer::default_burst};
    canvas_set canvases = make_canvas_set(tiles, o.wall, aimed);
    udp_transport net(take(connect_canvases(tiles, o.wall)));

    catch_interrupts();
    const play_result r = play(source, canvases, net, clock, report, {o.refresh});
    report.clear();
    if (r.failed && r.fatal) exit_with(*r.failed);
    if (!source.warning().empty()) report.warn(source.warning());
    if (!o.quiet) print_summary(canvases, r, still, o.loop);
    if (r.failed) exit_with(*r.failed);
    if (canvases.any_refused()) return 1;
    if (r.interrupted) return still && o.loop ? 0 : 130;
    return 0;
}
