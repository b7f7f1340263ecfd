/*
 * Drives a source frame by frame through one player until the source runs out or something stops
 * it. Failures before the loop or while sending return as fatal; a source that fails after its
 * first frame still yields progress and time, with `fatal` left false.
 */
#include "scheduler.h"

play_result play(frame_source &source, canvas_set &set, transport &net, pipeline_clock &clock,
                 reporter &report, const schedule_settings &settings) {
    play_result result;
    player step(set, net, clock, report, settings.refresh);
    auto failed = [&](error e) {
        result.failed = std::move(e);
        result.fatal = true;
        return result;
    };
    // A moving picture's place is known from its size, before its first frame arrives; a
    // still's from its pixels.
    if (!source.still())
        if (outcome aimed = step.aim(source.size(), nullptr); !aimed) return failed(aimed.failed());
    std::optional<timed_frame> frame = source.next();
    if (!frame) {
        if (auto why = source.failed()) return failed(*why);
        // An interrupt while waiting for the first frame is no failure: the loop is then skipped
        // and the result says interrupted.
        if (!clock.interrupted()) return failed(failure("the clip has no frames"));
    }
    if (frame && source.still())
        if (outcome aimed = step.aim(source.size(), &frame->view); !aimed)
            return failed(aimed.failed());

    // Taken once the first frame is there, so that aiming and the wait for it do not count as
    // playing time.
    const auto start = clock.now();
    for (; frame && !clock.interrupted() && !set.all_refused(); frame = source.next()) {
        clock.sleep_until(frame->due);
        // The sleep may have ended early, with the frame not yet due.
        if (clock.interrupted()) break;
        const ::result<frame_sent> sent = step.send(*frame, source.still());
        if (!sent) result.failed = sent.failed();
        if (!sent || *sent != frame_sent::whole) break;
    }
    result.progress = step.progress();
    result.started = step.started();
    if (result.failed) {
        result.fatal = true;
        result.seconds = seconds_between(start, clock.now());
        return result;
    }
    // The last frame keeps its own showing time before the run counts as over.
    if (!clock.interrupted() && !source.failed() && !set.all_refused())
        if (auto end = source.end()) clock.sleep_until(*end);
    result.interrupted = clock.interrupted();
    result.seconds = seconds_between(start, clock.now());
    if (!result.interrupted) result.failed = source.failed();
    return result;
}
