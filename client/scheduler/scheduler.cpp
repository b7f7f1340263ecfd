#include "scheduler.h"

#include "batched_send.h"
#include "wire_limits.h"

namespace {

// Each canvas's datagrams as runs that one batched send can carry: (first, count). A run is no
// longer than the pacer's burst, so that a canvas whose bucket is full sends it in one call.
using run = std::pair<size_t, size_t>;

std::vector<std::vector<run>> runs_of(const canvas_set &set) {
    std::vector<std::vector<run>> runs(set.canvases.size());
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

result<frame_sent> send_frame(canvas_set &set, transport &net, pipeline_clock &clock,
                              reporter &report, play_progress &progress) {
    const std::vector<std::vector<run>> runs = runs_of(set);
    std::vector<size_t> counts;
    progress.frame_sent = progress.frame_datagrams = 0;
    for (size_t t = 0; t < runs.size(); ++t) {
        counts.push_back(runs[t].size());
        progress.frame_datagrams += set.canvases[t]->datagrams.count;
    }
    for (auto [t, i] : interleaved_order(counts)) {
        canvas_target &c = *set.canvases[t];
        const auto [first, length] = runs[t][i];
        for (size_t done = 0; done < length && !c.refused;) {
            const size_t due = c.pace.wait_for_some(length - done);
            if (due == 0) return frame_sent::interrupted;
            const auto batch = c.datagrams.all().subspan(first + done, due);
            const send_report r = net.send(t, batch);
            for (const auto &d : batch.first(r.sent))
                c.sent.count(d);
            done += r.sent;
            progress.datagrams += r.sent, progress.frame_sent += r.sent;
            report.sent(progress);
            const result<bool> on = go_on(set, c, r, report);
            if (!on) return on.failed();
            if (!*on) return frame_sent::interrupted;
        }
        if (clock.interrupted()) return frame_sent::interrupted;
    }
    return clock.interrupted() ? frame_sent::interrupted : frame_sent::whole;
}

outcome settle(canvas_set &set, transport &net, reporter &report) {
    for (size_t t = 0; t < set.canvases.size(); ++t) {
        canvas_target &c = *set.canvases[t];
        if (c.refused) continue;
        const result<bool> on = go_on(set, c, net.pending(t), report);
        if (!on) return on.failed();
        if (!*on) break;
    }
    return done{};
}

namespace {

outcome aim_for(frame_source &source, canvas_set &set, const frame_view *still, reporter &report) {
    return aim(set, source.size(), still, [&](const std::string &m) { report.note(m); });
}

} // namespace

play_result play(frame_source &source, canvas_set &set, transport &net, pipeline_clock &clock,
                 reporter &report, const schedule_settings &settings) {
    play_result result;
    auto failed = [&](error e) {
        result.failed = std::move(e);
        result.fatal = true;
        return result;
    };
    // A moving picture's place is known from its size, before its first frame arrives; a
    // still's from its pixels.
    if (!source.still())
        if (outcome aimed = aim_for(source, set, nullptr, report); !aimed)
            return failed(aimed.failed());
    std::optional<timed_frame> frame = source.next();
    if (!frame) {
        if (auto why = source.failed()) return failed(*why);
        if (!clock.interrupted()) return failed(failure("the clip has no frames"));
    }
    if (frame && source.still())
        if (outcome aimed = aim_for(source, set, &frame->view, report); !aimed)
            return failed(aimed.failed());

    refresh_schedule refresh(settings.refresh);
    play_progress &p = result.progress;
    const auto start = clock.now();
    const auto first_due = frame ? frame->due : start;
    for (; frame && !clock.interrupted() && !set.all_refused(); frame = source.next()) {
        clock.sleep_until(frame->due);
        if (clock.interrupted()) break;
        p.skipped += frame->index - p.frame;
        p.frame = frame->index + 1;
        p.pass = result.started++;
        const bool whole = source.still() || refresh.whole(seconds_between(first_due, frame->due));
        const size_t inexact = encode_frame(set, frame->view, whole);
        if (p.shown == 0 && inexact > 0) {
            const int type = set.settings.forced_type;
            report.warn(limits::cannot_carry(type, inexact, !source.still(),
                                             frame->view.undithered != nullptr));
        }
        const ::result<frame_sent> sent = send_frame(set, net, clock, report, p);
        if (!sent) result.failed = sent.failed();
        if (!sent || *sent != frame_sent::whole) break;
        ++p.shown;
        report.frame_done(p);
    }
    if (result.failed) {
        result.fatal = true;
        result.seconds = seconds_between(start, clock.now());
        return result;
    }
    if (!clock.interrupted() && !source.failed() && !set.all_refused())
        if (auto end = source.end()) clock.sleep_until(*end);
    result.interrupted = clock.interrupted();
    result.seconds = seconds_between(start, clock.now());
    if (!result.interrupted) result.failed = source.failed();
    return result;
}
