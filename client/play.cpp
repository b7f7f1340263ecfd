/*
 * Plays a clip frame by frame: wait until the frame is due, encode it into datagrams, collect
 * these in a batch and send the batch at the pacer's rate. Totals are counted only for datagrams
 * reported as sent, and they feed both the live line and the summary. An interrupt or a short send
 * ends the loop, after which the live line is cleared, the summary printed and only then a
 * source's error raised.
 */
#include "play.h"

#include "batched_send.h"
#include "encode.h"
#include "fail.h"
#include "wire.h"

#include <array>
#include <cstdio>
#include <thread>

// The datagram must hold a whole header, and its first byte must be a type from 0 to 5, as it
// indexes both tables unchecked. What follows the header is records of one size, so dividing gives
// the number of pixels.
void send_totals::count(std::span<const uint8_t> d) {
    const size_t type = d[0];
    ++datagrams;
    bytes += d.size();
    bytes_by_type[type] += d.size();
    pixels += (d.size() - wire::header_size) / wire::record_size[type];
}

std::string send_totals::types() const {
    std::string list;
    int used = 0;
    for (size_t t = 0; t < 6; ++t)
        if (bytes_by_type[t] > 0) list += (used++ ? ", " : "") + std::to_string(t);
    return (used == 1 ? "type " : "types ") + (used ? list : "none");
}

std::string send_totals::by_type() const {
    std::string list;
    for (size_t t = 0; t < 6; ++t)
        if (bytes_by_type[t] > 0)
            list += (list.empty() ? "" : ", ") + std::string("type ") + std::to_string(t) + ": " +
                    std::to_string(bytes_by_type[t]) + " bytes";
    return list.empty() ? "no bytes" : list;
}

std::string send_totals::line() const {
    return std::to_string(pixels) + " pixels in " + std::to_string(datagrams) + " datagrams (" +
           std::to_string(bytes) + " bytes), " + types();
}

namespace {

double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

void sleep_until(clock_type::time_point when) {
    while (!interrupted && clock_type::now() < when)
        std::this_thread::sleep_for(std::min<clock_type::duration>(when - clock_type::now(),
                                                                   std::chrono::milliseconds(20)));
}

void live_line::update(size_t frame, size_t frames, size_t skipped, size_t datagrams) {
    const auto now = clock_type::now();
    const double interval = seconds_between(last, now);
    // Returns without touching `last`, so the interval goes on growing over frequent calls until
    // half a second has passed, and the rates are averages over all of it.
    if (!enabled || interval < 0.5) return;
    fprintf(stderr, "\rframe %zu, %.1f frames/s, %zu skipped, %.0f datagrams/s\033[K", frame,
            double(frames - last_frames) / interval, skipped,
            double(datagrams - last_datagrams) / interval);
    shown = true;
    last = now, last_frames = frames, last_datagrams = datagrams;
}

void live_line::clear() {
    if (shown) fputs("\r\033[K", stderr);
    shown = false;
}

int play(frame_source &source, unsigned width, unsigned height, connection &link,
         const play_settings &s) {
    frame_encoder encoder(width, height, s.at_x, s.at_y, s.forced_type);
    const long limit = s.forced_type >= 2 ? wire::max_packed_coordinate : 0xFFFF;
    if (encoder.outside() == size_t(width) * height)
        fail("the frames lie wholly outside the coordinates that type " +
             (s.forced_type < 0 ? std::string("0 or 1") : std::to_string(s.forced_type)) +
             " can reach (0 to " + std::to_string(limit) + ")");
    if (!s.quiet && encoder.outside() > 0)
        warn(std::to_string(encoder.outside()) + " pixels of each frame lie past coordinate " +
             std::to_string(limit) + " and are not sent");

    std::optional<timed_frame> frame = source.next();
    if (!frame) {
        if (!source.error().empty()) fail(source.error());
        // After an interrupt before the first frame play goes on: the loop is skipped, the summary
        // shows zeros and the status is 130.
        if (!interrupted) fail("the clip has no frames");
    }

    pacer pace(s.rate);
    refresh_schedule refresh(s.refresh);
    send_totals sent;
    size_t shown = 0, skipped = 0, expected = 0;
    live_line live{.enabled = s.live && !s.quiet};
    bool stopped = false;
    // Datagrams wait here until a batched send's worth is built or the frame ends; what the
    // pacer then admits at once goes in one send.
    std::array<std::vector<uint8_t>, batched::max_datagrams> batch;
    size_t batched_count = 0;
    auto send_batch = [&] {
        const auto run = std::span(batch).first(batched_count);
        // Fewer datagrams sent than the batch holds means that sending has ended. `stopped` is
        // never reset, so later batches are discarded.
        if (!stopped)
            stopped = send_paced(link, pace, run, [&](std::span<const std::vector<uint8_t>> d) {
                          for (const auto &one : d)
                              sent.count(one);
                      }) < run.size();
        batched_count = 0;
        live.update(expected, shown, skipped, sent.datagrams);
    };
    wire::datagram_builder out([&](std::span<const uint8_t> d) {
        // The encoder cannot be halted in the middle of a frame, so what it still produces is
        // dropped here.
        if (stopped) return;
        batch[batched_count++].assign(d.begin(), d.end());
        if (batched_count == batch.size()) send_batch();
    });

    const auto start = clock_type::now();
    const auto first_due = frame ? frame->due : start;
    for (; frame && !interrupted; frame = source.next()) {
        sleep_until(frame->due);
        if (interrupted) break;
        // A gap in the indices is what the source left out: with 3 expected and 5 received, 2 were
        // skipped. The indices have to rise.
        skipped += frame->index - expected;
        expected = frame->index + 1;
        // Measured between due times, not on the clock, so late sending does not shift the
        // refreshes.
        const bool whole = refresh.whole(seconds_between(first_due, frame->due));
        auto counts = encoder.encode(frame->view, whole, out);
        // The flush comes first, so that what the builder still holds joins the batch before it is
        // sent; nothing of this frame is left over while waiting for the next.
        out.flush();
        send_batch();
        if (stopped) break;
        if (shown++ == 0 && counts.inexact > 0) {
            live.clear();
            warn("type " + std::to_string(s.forced_type) + " cannot carry " +
                 std::to_string(counts.inexact) +
                 " of the pixels of the first frame exactly: " + loss_description(s.forced_type));
        }
        live.update(frame->index + 1, shown, skipped, sent.datagrams);
    }
    // Gives the last frame its full time on the screen before the summary.
    if (!interrupted && source.error().empty())
        if (auto end = source.end()) sleep_until(*end);

    live.clear();
    // An interrupt takes precedence over an error of the source: it gives 130 and no failure
    // message.
    const std::string error = interrupted ? "" : source.error();
    if (!source.warning().empty()) warn(source.warning());
    if (!s.quiet)
        fprintf(stderr, "fbcanvas-send: %s, %.2f s; %zu frames shown, %zu skipped; %s\n",
                sent.line().c_str(), seconds_between(start, clock_type::now()), shown, skipped,
                sent.by_type().c_str());
    if (!error.empty()) fail(error);
    return interrupted ? 130 : 0;
}
