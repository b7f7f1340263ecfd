/*
 * Turns one timed frame into datagrams on the network. aim() comes first, since it sets up what
 * send() encodes with; send() then updates the progress, chooses between a whole frame and its
 * changes and has the canvases encode it, and send_datagrams() cuts the result into runs and feeds
 * them through each canvas's pacer to the transport. The sending loop and settle() both judge the
 * transport's reports through go_on(), so a refusal has the same effect whether it comes at once
 * or late.
 */
#include "player.h"

#include "batched_send.h"
#include "wire_limits.h"

namespace {

// Each canvas's datagrams as runs that one batched send can carry: (first, count). A run is no
// longer than the pacer's burst, so that a canvas whose bucket is full sends it in one call.
using run = std::pair<size_t, size_t>;

std::vector<std::vector<run>> runs_of(const canvas_set &set) {
    std::vector<std::vector<run>> runs(set.canvases.size());
    // At least 1: a burst of 0.5 would otherwise truncate to 0 and leave no room for a datagram in
    // a run.
    const size_t most = std::max<size_t>(1, size_t(set.settings.burst));
    for (size_t t = 0; t < set.canvases.size(); ++t) {
        const auto all = set.canvases[t]->datagrams.all();
        for (size_t at = 0; at < all.size();) {
            const size_t n = batched::run_length(all.subspan(at), most);
            runs[t].emplace_back(at, n);
            at += n;
        }
    }
    return runs;
}

// Whether sending goes on after a send: a refusal of a wall's canvas leaves it out; an
// interrupt, a lone canvas's refusal or a failing network ends the frame.
result<bool> go_on(canvas_set &set, canvas_target &c, const send_report &r, reporter &report) {
    switch (r.status) {
    case send_status::sent: return true;
    case send_status::interrupted: return false;
    case send_status::refused:
        if (set.on_wall()) {
            c.refused = true;
            report.warn(refusal_warning(set, c));
            return true;
        }
        return error{error_kind::refused, limits::refused(c.tile.host, c.tile.port)};
    case send_status::failed: return failure(r.reason);
    }
    return false;
}

} // namespace

player::player(canvas_set &set, transport &net, pipeline_clock &clock, reporter &report,
               double refresh)
    : set(set), net(net), clock(clock), report(report), refresh_seconds(refresh), refresh(refresh) {
}

outcome player::aim(picture_size size, const frame_view *still) {
    refresh = refresh_schedule(refresh_seconds);
    // With no start set, the next send() takes its own frame as the first and sends it whole.
    refresh_start.reset();
    outcome aimed = ::aim(set, aims, size, still, [&](const std::string &m) { report.note(m); });
    // aimed() goes by emptiness, so a failed aim must leave nothing behind.
    if (!aimed) aims.clear();
    return aimed;
}

void player::refresh_every(double seconds) {
    refresh_seconds = seconds;
    refresh = refresh_schedule(seconds);
    if (refresh_start) refresh_start = clock.now();
}

result<frame_sent> player::send(const timed_frame &f, bool still) {
    play_progress &p = where;
    // With 5 frames due so far, index 7 passes over 2 of them (5 and 6). The min() keeps the
    // unsigned subtraction from wrapping when an index is lower than that.
    p.skipped += f.index - std::min(f.index, p.frame);
    p.frame = f.index + 1;
    p.pass = frames_started++;
    const bool first = !refresh_start;
    if (first) refresh_start = f.due;
    // Refreshes are reckoned from due times, not from the clock, so a frame sent late does not
    // shift the schedule.
    const bool whole = still || first || refresh.whole(seconds_between(*refresh_start, f.due));
    const size_t inexact = encode_frame(set, aims, f.view, whole);
    if (p.shown == 0 && inexact > 0)
        report.warn(limits::cannot_carry(set.settings.forced_type, inexact, !still,
                                         f.view.undithered != nullptr));
    result<frame_sent> sent = send_datagrams();
    if (sent && *sent == frame_sent::whole) {
        ++p.shown;
        report.frame_done(p);
    }
    return sent;
}

result<frame_sent> player::send_datagrams() {
    const std::vector<std::vector<run>> runs = runs_of(set);
    std::vector<size_t> counts;
    play_progress &p = where;
    p.frame_sent = p.frame_datagrams = 0;
    for (size_t t = 0; t < runs.size(); ++t) {
        counts.push_back(runs[t].size());
        p.frame_datagrams += set.canvases[t]->datagrams.count;
    }
    for (auto [t, i] : interleaved_order(counts)) {
        canvas_target &c = *set.canvases[t];
        const auto [first, length] = runs[t][i];
        // The pacer may admit less than a run: of 10 datagrams with 4 admitted and sent, the next
        // turn starts at `first` + 4. A wall's canvas that refuses ends its run here and has its
        // later runs skipped.
        for (size_t done = 0; done < length && !c.refused;) {
            const size_t due = c.pace.wait_for_some(length - done);
            if (due == 0) return frame_sent::interrupted;
            const auto batch = c.datagrams.all().subspan(first + done, due);
            const send_report r = net.send(t, batch);
            // Only what the transport reports as sent is counted, and before the status is judged,
            // so that a send cut short still shows in the totals.
            for (const auto &d : batch.first(r.sent))
                c.sent.count(d);
            done += r.sent;
            p.datagrams += r.sent, p.frame_sent += r.sent;
            report.sent(p);
            const result<bool> on = go_on(set, c, r, report);
            if (!on) return on.failed();
            if (!*on) return frame_sent::interrupted;
        }
        if (clock.interrupted()) return frame_sent::interrupted;
    }
    return clock.interrupted() ? frame_sent::interrupted : frame_sent::whole;
}

outcome player::settle() {
    for (size_t t = 0; t < set.canvases.size(); ++t) {
        canvas_target &c = *set.canvases[t];
        if (c.refused) continue;
        const result<bool> on = go_on(set, c, net.pending(t), report);
        if (!on) return on.failed();
        // An interrupt ends the collecting but is no failure.
        if (!*on) break;
    }
    return done{};
}
