/*
 * Writes the sender's messages, a status line redrawn in place and the closing totals to standard
 * error. Progress calls redraw the status line at limited intervals, and `shown` records that one
 * stands on the terminal, so that a warning or the reporter's end erases it first. The summary
 * works from the totals alone and does not erase a status line, so that has to be cleared before
 * it is printed.
 */
#include "console.h"

#include <cstdio>

// The members are initialised in the order they are declared, so `start` is already set here. A
// still sent within its first second shows no progress line.
console_reporter::console_reporter(bool still, bool lines, bool quiet)
    : still(still), lines(lines && !quiet), quiet(quiet),
      next_progress(start + std::chrono::seconds(1)) {}

console_reporter::~console_reporter() {
    clear();
}

void console_reporter::clear() {
    // The escape code is written only after a status line was, so output without such lines stays
    // free of it.
    if (shown) fputs("\r\033[K", stderr);
    shown = false;
}

void print_message(const std::string &message) {
    fprintf(stderr, "fbcanvas-send: %s\n", message.c_str());
}

void console_reporter::warn(const std::string &message) {
    clear();
    print_message(message);
}

void console_reporter::note(const std::string &message) {
    if (!quiet) warn(message);
}

void console_reporter::sent(const play_progress &p) {
    if (!lines) return;
    // Moving pictures come here and through frame_done; live() limits its own rate, so both may
    // call it freely.
    if (!still) return live(p);
    const auto now = clock_type::now();
    // The test for zero datagrams also guards the division for the percentage below.
    if (now < next_progress || p.frame_datagrams == 0) return;
    if (p.pass > 0)
        fprintf(stderr, "\rpass %zu: ", p.pass + 1);
    else
        fputs("\r", stderr);
    // The trailing spaces cover the end of a longer line, as when a new pass starts counting from
    // low numbers. The percentage is cut, not rounded: 2 of 3 shows 66%.
    fprintf(stderr, "%zu/%zu datagrams (%zu%%)   ", p.frame_sent, p.frame_datagrams,
            p.frame_sent * 100 / p.frame_datagrams);
    shown = true;
    // Counts on from the time that was due, not from now, so after a stall the next calls print at
    // once until it has caught up.
    next_progress += std::chrono::milliseconds(200);
}

void console_reporter::frame_done(const play_progress &p) {
    if (lines && !still) live(p);
}

// Frame, frames per second and datagrams per second over the last half second or so, frames
// skipped.
void console_reporter::live(const play_progress &p) {
    const auto now = clock_type::now();
    const double interval = seconds_between(last, now);
    // Returning before `last` and the counters change lets the interval grow until it is long
    // enough: 15 frames in 0.6 s then show as 25.0 frames/s.
    if (interval < 0.5) return;
    fprintf(stderr, "\rframe %zu, %.1f frames/s, %zu skipped, %.0f datagrams/s\033[K", p.frame,
            double(p.shown - last_frames) / interval, p.skipped,
            double(p.datagrams - last_datagrams) / interval);
    shown = true;
    // The time and both counters move together, or the next rates would divide counts by the wrong
    // interval.
    last = now, last_frames = p.shown, last_datagrams = p.datagrams;
}

namespace {

std::string tile_text(const wall_tile &t) {
    return std::to_string(t.width) + "x" + std::to_string(t.height) + " at " + std::to_string(t.x) +
           "," + std::to_string(t.y);
}

} // namespace

void print_summary(const canvas_set &set, const play_result &r, bool still, bool loop) {
    char time[32];
    snprintf(time, sizeof time, "%.2f s", r.seconds);
    // A still cut short says so: it may not have been painted whole.
    const std::string passes =
        (loop ? ", " + std::to_string(r.started) + (r.started == 1 ? " pass" : " passes") : "") +
        (r.interrupted && !loop ? ", interrupted" : "");
    const std::string frames = "; " + counted(r.progress.shown, "frame") + " shown, " +
                               std::to_string(r.progress.skipped) + " skipped";
    // Summed over the canvases; for a lone canvas this is its own total.
    const send_totals all = set.totals();
    if (!set.on_wall()) {
        if (still)
            fprintf(stderr, "fbcanvas-send: %s, %s%s\n", all.line().c_str(), time, passes.c_str());
        else
            fprintf(stderr, "fbcanvas-send: %s, %s%s; %s\n", all.line().c_str(), time,
                    frames.c_str(), all.by_type().c_str());
        return;
    }
    for (const auto &c : set.canvases) {
        const std::string what = c->sent.datagrams > 0 ? c->sent.line() : "nothing sent";
        fprintf(stderr, "fbcanvas-send: %s port %s, tile %s: %s%s\n", c->tile.host.c_str(),
                c->tile.port.c_str(), tile_text(c->tile).c_str(), what.c_str(),
                c->refused ? ", refused" : "");
    }
    fprintf(stderr, "fbcanvas-send: total of %s: %s, %s%s\n",
            counted(set.canvases.size(), "canvas", "canvases").c_str(), all.line().c_str(), time,
            (still ? passes : frames).c_str());
}
