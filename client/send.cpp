// fbcanvas-send: paints an image, a solid fill or a test card onto an fbcanvas server, or plays
// an animated GIF or a raw video to it; or does either across a wall of several servers.
//
// It ties the pipeline together (source -> prepare -> targets -> scheduler -> transport) and is
// the one place that turns what went wrong into a message and an exit status.
#include "batched_send.h"
#include "console.h"
#include "dither.h"
#include "media.h"
#include "options.h"
#include "prepare.h"
#include "scheduler.h"
#include "targets.h"
#include "text_source.h"
#include "transport.h"
#include "video.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

result<std::string> read_text_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure("cannot read --text-file '" + path + "': " + strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return failure("cannot read --text-file '" + path + "'");
    return text.str();
}

// Text: a still, lines from standard input, or a ticker across --fit's box or the wall.
std::unique_ptr<frame_source> open_text_source(const options &o,
                                               const std::vector<wall_tile> &tiles) {
    text_source_settings s;
    s.style = o.text_look;
    s.scroll = o.scroll, s.fps = o.fps > 0 ? o.fps : 30, s.loop = o.loop, s.box = o.fit;
    if (o.text && *o.text == "-")
        s.lines_fd = 0;
    else
        s.text = o.text ? *o.text : take(read_text_file(o.text_file));
    // A text file's last line feed ends its last line.
    if (!o.text && !s.text.empty() && s.text.back() == '\n') s.text.pop_back();
    if (!o.wall.empty()) {
        long right = 0;
        for (const wall_tile &t : tiles)
            right = std::max(right, t.x + t.width);
        s.across = unsigned(right);
    }
    return take(open_text(s));
}

// Where the pictures come from: a raw video stream, a fill or a test card, text, or whatever
// FFmpeg's libraries open (a file, standard input, a device; a single frame is a still).
std::unique_ptr<frame_source> open_source(const options &o, const std::vector<wall_tile> &tiles) {
    if (o.text || !o.text_file.empty()) return open_text_source(o, tiles);
    if (o.video)
        return take(open_video(
            {o.image_path, o.video_width, o.video_height, o.fps > 0 ? o.fps : 25, o.loop}));
    if (!o.fill.empty() || !o.test_card.empty()) return still_source(take(source_image(o)), o.loop);
    media_settings m{
        {o.image_path, o.input_format, o.input_options, {}}, o.fps, o.loop, o.autorotate, o.fit};
    return take(open_media(m));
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

    prepared ready = take(prepare(open_source(o, tiles), {o.fit, o.dither ? o.type : -1}));
    frame_source &source = *ready.source;
    const bool still = source.still();
    console_reporter report(still, isatty(2) != 0, o.quiet);
    if (!ready.warning.empty()) report.warn(ready.warning);

    // A still on one canvas goes in bursts of one batched send; walls and moving pictures keep
    // the bound that --help gives.
    const bool burst = still && o.wall.empty();
    const target_settings aimed{o.at_x, o.at_y, o.type, o.rate,
                                burst ? double(batched::max_datagrams) : pacer::default_burst};
    canvas_set canvases = make_canvas_set(tiles, o.wall, aimed);
    udp_transport net(take(connect_canvases(tiles, o.wall)));

    catch_interrupts();
    const play_result r = play(source, canvases, net, real_clock(), report, {o.refresh});
    report.clear();
    if (r.failed && r.fatal) exit_with(*r.failed);
    if (!source.warning().empty()) report.warn(source.warning());
    if (!o.quiet) print_summary(canvases, r, still, o.loop);
    if (r.failed) exit_with(*r.failed);
    if (canvases.any_refused()) return 1;
    if (r.interrupted) return still && o.loop ? 0 : 130;
    return 0;
}
