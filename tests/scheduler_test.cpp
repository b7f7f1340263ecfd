// The sender's frame loop on its own, with a fake clock and a fake transport: how each canvas's
// datagrams are batched and interleaved, frames skipped in step on every canvas, the last frame
// never skipped, each canvas's pace, and a canvas that refuses.
#include "scheduler.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

namespace {

using namespace std::chrono_literals;

// Time that passes only when the loop sleeps, or when the fake network takes its time.
class fake_clock : public pipeline_clock {
  public:
    clock_type::time_point t{};
    clock_type::time_point now() const override { return t; }
    void sleep_until(clock_type::time_point when) override { t = std::max(t, when); }
    bool interrupted() const override { return false; }
};

struct send_call {
    size_t canvas, datagrams;
    clock_type::time_point at;
    uint8_t colour; // the one-byte colour of its first record (type 4)
};

class fake_transport : public transport {
  public:
    explicit fake_transport(fake_clock &clock) : clock(clock) {}
    fake_clock &clock;
    std::vector<send_call> calls;
    std::vector<size_t> refusing;     // canvases whose sends are refused
    clock_type::duration per_send{0}; // how long each send takes

    send_report send(size_t canvas, std::span<const std::vector<uint8_t>> run) override {
        if (std::count(refusing.begin(), refusing.end(), canvas))
            return {0, send_status::refused, ""};
        calls.push_back({canvas, run.size(), clock.t, run[0][wire::header_size + 3]});
        clock.t += per_send;
        return {run.size(), send_status::sent, ""};
    }

    std::vector<send_call> of(size_t canvas) const {
        std::vector<send_call> mine;
        for (const send_call &c : calls)
            if (c.canvas == canvas) mine.push_back(c);
        return mine;
    }
};

// Frames of one opaque 3-3-2 colour each (so every pixel goes as type 4, 287 to a full
// datagram), due at the times given, skipped as a clip's are: the newest due frame, never past
// the last.
class fake_frames : public frame_source {
  public:
    fake_frames(fake_clock &clock, picture_size size, std::vector<clock_type::duration> due)
        : clock(clock), picture(size), due_at(std::move(due)),
          pixels(size_t(size.width) * size.height * 3) {}

    picture_size size() const override { return picture; }
    std::optional<timed_frame> next() override {
        size_t pick = started ? last + 1 : 0;
        if (pick >= due_at.size()) return std::nullopt;
        if (started)
            pass_over_late(
                clock.t, [&] { return pick + 1 < due_at.size(); }, [&] { return due(pick + 1); },
                [&] { ++pick; });
        started = true;
        last = pick;
        std::fill(pixels.begin(), pixels.end(), uint8_t(0));
        for (size_t i = 0; i < pixels.size(); i += 3)
            pixels[i] = colour(pick); // red only: 3-3-2 exact when its low 5 bits are 0
        return timed_frame{{picture.width, picture.height, 3, pixels.data()}, pick, due(pick)};
    }

    // Frame i's red, and the byte a type-4 record carries for it.
    static uint8_t colour(size_t i) { return uint8_t((i % 7 + 1) << 5); }
    static uint8_t record_byte(size_t i) { return uint8_t(colour(i) & 0xE0); }

  private:
    fake_clock &clock;
    picture_size picture;
    std::vector<clock_type::duration> due_at;
    std::vector<uint8_t> pixels;
    bool started = false;
    size_t last = 0;

    clock_type::time_point due(size_t i) const { return clock_type::time_point{} + due_at[i]; }
};

class listener : public reporter {
  public:
    std::vector<std::string> warnings;
    void warn(const std::string &m) override { warnings.push_back(m); }
};

// Tiles side by side, each 287 pixels wide: `rows` rows are that many full type-4 datagrams.
std::vector<wall_tile> side_by_side(std::initializer_list<long> rows) {
    std::vector<wall_tile> tiles;
    long x = 0;
    int line = 1;
    for (long r : rows) {
        tiles.push_back({"canvas", std::to_string(5005 + line), x, 0, 287, r, line});
        x += 287, ++line;
    }
    return tiles;
}

struct rig {
    fake_clock clock;
    fake_transport net{clock};
    listener report;
    canvas_set set;

    rig(const std::vector<wall_tile> &tiles, double rate, const std::string &wall = "wall.txt")
        : set(make_canvas_set(tiles, wall, {0, 0, -1, rate, pacer::default_burst}, clock)) {}

    play_result play(frame_source &source, double refresh = 0) {
        return ::play(source, set, net, clock, report, {refresh});
    }
};

std::string sizes(const std::vector<send_call> &calls) {
    std::string s;
    for (const send_call &c : calls) {
        if (!s.empty()) s += ' ';
        s += std::to_string(c.datagrams);
    }
    return s;
}

TEST(scheduler, sends_each_canvas_in_batches_of_up_to_40_of_one_size) {
    // 100 full datagrams and a short one: batches of 40, 40 and 21 (the short one rides with the
    // last), at a rate that paces nothing.
    rig r({lone_canvas("canvas", "5005")}, 1e9, "");
    r.net.per_send = 1us;
    fake_frames source(r.clock, {287, 101}, {0ms});
    r.set.settings.burst = 40;
    r.set.canvases[0]->pace = pacer(1e9, 40, r.clock);
    const play_result result = r.play(source);
    ASSERT_FALSE(result.failed) << result.failed->message;
    EXPECT_EQ(sizes(r.net.calls), "40 40 21");
}

TEST(scheduler, interleaves_the_batches_of_a_walls_canvases) {
    // 128 datagrams for the first canvas, 64 for the second, in batches of the pacers' burst
    // (32): batches at 1/8, 3/8, 5/8, 7/8 of the frame's sending for the first, 1/4 and 3/4 for
    // the second, each batch in one send.
    rig r(side_by_side({128, 64}), 1e9);
    r.net.per_send = 1us;
    fake_frames source(r.clock, {574, 128}, {0ms});
    ASSERT_FALSE(r.play(source).failed);
    std::string order;
    for (const send_call &c : r.net.calls) {
        order += c.canvas == 0 ? 'A' : 'B';
        EXPECT_EQ(c.datagrams, 32u);
    }
    EXPECT_EQ(order, "ABAABA");
}

// The frames each canvas was sent, in order, by their colour.
std::vector<uint8_t> frames_on(const fake_transport &net, size_t canvas) {
    std::vector<uint8_t> seen;
    for (const send_call &c : net.of(canvas))
        if (seen.empty() || seen.back() != c.colour) seen.push_back(c.colour);
    return seen;
}

TEST(scheduler, skips_late_frames_in_step_on_every_canvas_and_never_the_last) {
    // Ten frames 10 ms apart, each a whole new picture; each send takes 4 ms, so a frame of 8
    // sends (two canvases) takes 32 ms and most frames are passed over.
    rig r(side_by_side({120, 120}), 1e9);
    r.net.per_send = 4ms;
    std::vector<clock_type::duration> due;
    for (int i = 0; i < 10; ++i)
        due.push_back(10ms * i);
    fake_frames source(r.clock, {574, 120}, due);
    const play_result result = r.play(source);
    ASSERT_FALSE(result.failed);
    EXPECT_GT(result.progress.skipped, 0u) << "nothing was late";
    EXPECT_EQ(result.progress.shown + result.progress.skipped, 10u);
    const std::vector<uint8_t> a = frames_on(r.net, 0), b = frames_on(r.net, 1);
    EXPECT_EQ(a, b) << "the canvases were not sent the same frames";
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back(), fake_frames::record_byte(9)) << "the last frame was skipped";
    EXPECT_EQ(a.size(), result.progress.shown);
}

TEST(scheduler, follows_the_clock_and_sends_each_frame_when_it_is_due) {
    rig r(side_by_side({3}), 1e9);
    fake_frames source(r.clock, {287, 3}, {0ms, 100ms, 250ms});
    ASSERT_FALSE(r.play(source).failed);
    std::vector<clock_type::duration> at;
    for (const send_call &c : r.net.calls)
        at.push_back(c.at - clock_type::time_point{});
    EXPECT_EQ(at, (std::vector<clock_type::duration>{0ms, 100ms, 250ms}));
}

TEST(scheduler, keeps_each_canvas_within_its_rate_over_every_50_ms) {
    // 2000 datagrams a second for each canvas: in any 50 ms at most 100 + 32 reach a canvas,
    // however many frames are due at once.
    const double rate = 2000;
    rig r(side_by_side({150, 60}), rate);
    std::vector<clock_type::duration> due;
    for (int i = 0; i < 12; ++i)
        due.push_back(20ms * i);
    fake_frames source(r.clock, {574, 150}, due);
    const play_result result = r.play(source, 0.05); // whole often: many datagrams to send
    ASSERT_FALSE(result.failed);
    for (size_t canvas : {0u, 1u}) {
        // Each send's datagrams at the moment it was made.
        std::vector<std::pair<clock_type::time_point, size_t>> sends;
        for (const send_call &c : r.net.of(canvas))
            sends.emplace_back(c.at, c.datagrams);
        ASSERT_FALSE(sends.empty());
        size_t most = 0;
        for (size_t i = 0; i < sends.size(); ++i) {
            size_t n = 0;
            for (size_t j = i; j < sends.size() && sends[j].first < sends[i].first + 50ms; ++j)
                n += sends[j].second;
            most = std::max(most, n);
        }
        EXPECT_LE(most, size_t(rate / 20) + 32) << "canvas " << canvas;
    }
}

TEST(scheduler, leaves_out_a_wall_canvas_that_refuses_and_goes_on_with_the_others) {
    rig r(side_by_side({40, 40}), 1e9);
    r.net.refusing = {1};
    fake_frames source(r.clock, {574, 40}, {0ms, 10ms, 20ms});
    const play_result result = r.play(source, 0.001);
    ASSERT_FALSE(result.failed);
    EXPECT_TRUE(r.set.canvases[1]->refused);
    EXPECT_FALSE(r.set.canvases[0]->refused);
    EXPECT_EQ(frames_on(r.net, 0).size(), 3u) << "the other canvas did not go on";
    ASSERT_EQ(r.report.warnings.size(), 1u);
    EXPECT_EQ(r.report.warnings[0], "wall.txt:2: canvas port 5007 refused the datagrams: is "
                                    "fbcanvas running there? The other canvases go on.");
}

TEST(scheduler, a_lone_canvas_that_refuses_ends_the_run_with_the_reason) {
    rig r({lone_canvas("canvas", "5005")}, 1e9, "");
    r.net.refusing = {0};
    fake_frames source(r.clock, {287, 40}, {0ms, 10ms});
    const play_result result = r.play(source);
    ASSERT_TRUE(result.failed);
    EXPECT_TRUE(result.fatal);
    EXPECT_EQ(result.failed->kind, error_kind::refused);
    EXPECT_EQ(result.failed->message,
              "canvas port 5005 refused the datagrams: is fbcanvas running there?");
}

TEST(scheduler, every_canvas_refusing_ends_the_clip) {
    rig r(side_by_side({40, 40}), 1e9);
    r.net.refusing = {0, 1};
    fake_frames source(r.clock, {574, 40}, {0ms, 10ms, 20ms});
    const play_result result = r.play(source);
    EXPECT_FALSE(result.failed);
    EXPECT_TRUE(r.set.all_refused());
    EXPECT_EQ(result.progress.shown, 1u);
    EXPECT_NE(r.report.warnings.back().find("refused the datagrams: is fbcanvas running there?"),
              std::string::npos);
    EXPECT_EQ(r.report.warnings.back().find("The other canvases go on."), std::string::npos);
}

} // namespace
