// Text as a source of frames: a still wrapped to its box, lines from a stream each replacing the
// last, and a ticker whose ink moves at its speed.
#include "text.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Only font and size are set. Tests that need a reference picture copy this style and add the
// background and box to the copy, so both sides are drawn from the same font and size.
text_style style_of(unsigned size) {
    text_style s;
    s.font = dejavu, s.size = size;
    return s;
}

// The leftmost column holding a pixel brighter than `above` in red, or -1.
long ink_left(const frame_view &f, uint8_t above = 127) {
    // Columns are the outer loop, so the first hit is the leftmost one whatever its row. Only the
    // first channel is read, so the ink must be light on a dark ground; coverage held in alpha
    // alone would not be noticed.
    for (unsigned x = 0; x < f.width; x++)
        for (unsigned y = 0; y < f.height; y++)
            if (f.row(y)[size_t(x) * f.channels] > above) return long(x);
    return -1;
}

// Speed is in pixels per second. Speed over fps gives the step per frame: 300 at 60 is 5 pixels,
// while 77.7 at 25 is 3.108, so the edge rarely falls on a whole column.
struct ticker_case {
    const char *name;
    double speed, fps;
};

class ticker : public testing::TestWithParam<ticker_case> {};

// Each frame's ink stands where speed x time since the first frame puts it, within a pixel.
TEST_P(ticker, ink_moves_by_speed_times_time) {
    const ticker_case &c = GetParam();
    text_source_settings s;
    s.style = style_of(30);
    s.text = "Ticker 12:45";
    s.scroll = c.speed, s.fps = c.fps;
    s.box = picture_size{320, 50};
    auto source = open_text(s, real_clock());
    ASSERT_TRUE(source) << source.failed().message;
    ASSERT_EQ((*source)->size(), (picture_size{320, 50}));
    // Where the ink starts inside the text's own picture.
    text_style alone = s.style;
    // Opaque black under the light ink, because ink_left judges by red and not by alpha.
    alone.background = text_colour{0, 0, 0, 255};
    auto strip = render_text(s.text, alone);
    ASSERT_TRUE(strip);
    // The view borrows the strip's pixels, so the strip must outlive it.
    const frame_view strip_view{strip->width, strip->height, 4, strip->rgba.data()};
    const long offset = ink_left(strip_view);
    ASSERT_GE(offset, 0);

    std::optional<clock_type::time_point> first;
    size_t checked = 0, last_index = 0;
    for (int i = 0; i < 60; i++) {
        std::optional<timed_frame> f = (*source)->next();
        ASSERT_TRUE(f) << "the ticker ended at frame " << i;
        // Due times are measured from the first frame's, which makes that frame time zero.
        if (!first) first = f->due;
        if (i > 0) {
            // Indexes must rise but may skip. The checks below therefore work from the frame's
            // index and due time, not from the loop counter.
            EXPECT_GT(f->index, last_index);
        }
        last_index = f->index;
        const double t = seconds_between(*first, f->due);
        EXPECT_NEAR(t, double(f->index) / c.fps, 1e-6) << "frame " << f->index << "'s due time";
        // At time zero the strip's left edge stands at the box's right edge, 320, and its ink a
        // further `offset` in. At 300 pixels a second, half a second later the ink is expected at
        // 320 - 150 + offset.
        const double expected = 320 - c.speed * t + double(offset);
        // Past 318 the first column of ink may not be in the box yet; below 0 it has left, and the
        // leftmost ink seen would belong to a later part of the text.
        if (expected < 0 || expected > 318) continue; // no ink edge inside the box
        const long left = ink_left(f->view);
        EXPECT_NEAR(double(left), expected, 1.0) << "frame " << f->index << " at " << t << " s";
        checked++;
    }
    // Guards against a pass in which nearly every frame was skipped by the range test above.
    EXPECT_GT(checked, 10u);
}

INSTANTIATE_TEST_SUITE_P(speeds, ticker,
                         testing::Values(ticker_case{"slow_at_30", 40, 30},
                                         ticker_case{"fast_at_60", 300, 60},
                                         ticker_case{"uneven_at_25", 77.7, 25}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ticker_pass, ends_once_the_text_has_left_and_loops_back_with_loop) {
    text_source_settings s;
    s.style = style_of(20);
    s.text = "abc";
    s.scroll = 10000, s.fps = 100; // 100 pixels a frame: a pass is a few frames
    s.box = picture_size{200, 30};
    for (bool loop : {false, true}) {
        s.loop = loop;
        auto source = open_text(s, real_clock());
        ASSERT_TRUE(source);
        std::vector<long> lefts;
        // The bound is what stops the looping case, whose source is expected to go on giving
        // frames.
        for (int i = 0; i < 12; i++) {
            std::optional<timed_frame> f = (*source)->next();
            if (!f) break;
            lefts.push_back(ink_left(f->view));
        }
        if (!loop) {
            ASSERT_LT(lefts.size(), 12u) << "a pass without --loop does not end";
            EXPECT_EQ(lefts.back(), -1) << "the last frame still shows ink";
            EXPECT_TRUE((*source)->end().has_value());
        } else {
            ASSERT_EQ(lefts.size(), 12u);
            // The second pass starts where the first did.
            const size_t pass = std::find(lefts.begin() + 1, lefts.end(), lefts[0]) - lefts.begin();
            EXPECT_LT(pass, lefts.size()) << "no frame of a second pass";
        }
    }
}

TEST(ticker_pass, needs_a_box) {
    text_source_settings s;
    s.style = style_of(20);
    s.text = "abc";
    s.scroll = 50;
    auto source = open_text(s, real_clock());
    ASSERT_FALSE(source);
    // The refusal comes from open_text itself, before any frame is asked for, as a usage error
    // that names the option to add.
    EXPECT_EQ(source.failed().kind, error_kind::usage);
    EXPECT_NE(source.failed().message.find("--fit"), std::string::npos) << source.failed().message;
}

// Writes `text` to the pipe's write end.
void put(int fd, const std::string &text) {
    // A short write would leave part of a line in the pipe. A failed ASSERT leaves only this
    // function, not the test that called it.
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
}

TEST(text_lines, each_line_replaces_the_last_in_a_box_of_one_size) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    text_source_settings s;
    s.style = style_of(20);
    // The source reads this end, but the test closes both ends itself, the read end only after its
    // last call to next().
    s.lines_fd = p[0];
    auto source = open_text(s, real_clock());
    ASSERT_TRUE(source) << source.failed().message;
    const picture_size size = (*source)->size();
    EXPECT_EQ(size.width, default_line_width);

    text_style boxed = s.style;
    boxed.background = text_colour{0, 0, 0, 255};
    // The box takes the size the source reported, so the two pictures can be compared byte for
    // byte.
    boxed.box_width = size.width, boxed.box_height = size.height;
    for (const char *line : {"first line", "", "third, \xE2\x9C\x93 done"}) {
        // The reference is drawn from the line alone, so neither the carriage return nor the line
        // feed may show. The frame is taken before the next line is written, which keeps lines
        // from arriving together; an empty line must give a frame too.
        put(p[1], std::string(line) + "\r\n");
        std::optional<timed_frame> f = (*source)->next();
        ASSERT_TRUE(f) << "no frame for '" << line << "'";
        EXPECT_EQ(f->view.width, size.width);
        EXPECT_EQ(f->view.height, size.height);
        auto expected = render_text(line, boxed);
        ASSERT_TRUE(expected) << expected.failed().message;
        EXPECT_TRUE(std::equal(expected->rgba.begin(), expected->rgba.end(), f->view.data))
            << "the frame for '" << line << "' is not the line drawn in the box";
    }
    // A last line without a line feed is shown at the end of the stream; then the source ends.
    put(p[1], "tail");
    // Closing the write end is what completes "tail", which has no line feed to end it.
    close(p[1]);
    std::optional<timed_frame> f = (*source)->next();
    ASSERT_TRUE(f);
    auto tail = render_text("tail", boxed);
    EXPECT_TRUE(std::equal(tail->rgba.begin(), tail->rgba.end(), f->view.data));
    EXPECT_FALSE((*source)->next());
    close(p[0]);
}

TEST(text_lines, lines_arriving_together_show_the_newest) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    text_source_settings s;
    s.style = style_of(16);
    s.lines_fd = p[0];
    s.box = picture_size{200, 20};
    auto source = open_text(s, real_clock());
    ASSERT_TRUE(source);
    put(p[1], "one\ntwo\nthree\n");
    // Without the pause, next() could be answered with an earlier line before "three" was taken
    // in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // all three read
    std::optional<timed_frame> f = (*source)->next();
    ASSERT_TRUE(f);
    text_style boxed = s.style;
    boxed.background = text_colour{0, 0, 0, 255};
    boxed.box_width = 200, boxed.box_height = 20;
    auto three = render_text("three", boxed);
    EXPECT_TRUE(std::equal(three->rgba.begin(), three->rgba.end(), f->view.data));
    close(p[1]);
    // Nothing is left unfinished in the pipe, so the end of the stream brings no further frame.
    EXPECT_FALSE((*source)->next());
    close(p[0]);
}

TEST(text_lines, a_line_that_stands_is_given_again_for_the_refresh) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    text_source_settings s;
    s.style = style_of(16);
    s.lines_fd = p[0];
    s.box = picture_size{120, 20};
    auto source = open_text(s, real_clock());
    ASSERT_TRUE(source);
    put(p[1], "steady\n");
    std::optional<timed_frame> first = (*source)->next();
    ASSERT_TRUE(first);
    // A copy, since the view points at pixels the test does not own and the following next() may
    // change them.
    const std::vector<uint8_t> shown(first->view.data, first->view.data + 120 * 20 * 4);
    const auto asked = std::chrono::steady_clock::now();
    std::optional<timed_frame> again = (*source)->next(); // no line comes
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(again) << "the source ended while its input stayed open";
    // The repeat counts as a new frame although its pixels are the same.
    EXPECT_EQ(again->index, first->index + 1);
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), again->view.data));
    // Only a lower bound is set on the wait, so a slow machine does not fail the test.
    EXPECT_GT(waited, 0.5) << "given again at once: it would spin";
    close(p[1]);
    EXPECT_FALSE((*source)->next());
    close(p[0]);
}

TEST(text_lines, without_a_box_are_as_wide_as_the_wall_and_one_line_high) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    text_source_settings s;
    s.style = style_of(16);
    s.lines_fd = p[0];
    s.across = 700;
    auto source = open_text(s, real_clock());
    ASSERT_TRUE(source);
    // A renderer opened with the same style supplies the line height, so no font measure is
    // written into the test.
    auto r = text_renderer::open(s.style);
    EXPECT_EQ((*source)->size(), (picture_size{700, r->line_height()}));
    close(p[1]);
    // No line was ever written, so the source ends without giving a single frame.
    EXPECT_FALSE((*source)->next());
    close(p[0]);
}

TEST(text_still, wraps_to_the_box_width) {
    text_source_settings s;
    s.style = style_of(20);
    s.text = "several words that do not fit on one line of the box";
    s.box = picture_size{150, 400};
    auto source = open_text(s, real_clock());
    ASSERT_TRUE(source);
    EXPECT_TRUE((*source)->still());
    EXPECT_EQ((*source)->size().width, 150u);
    auto r = text_renderer::open(s.style);
    EXPECT_GE((*source)->size().height, 3 * r->line_height());
}

} // namespace
