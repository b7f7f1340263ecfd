// fbcanvas-send --text end to end: loopback sockets stand in for a canvas or the canvases of a
// wall; what they receive is drawn by the protocol's rules over a painted background and
// compared with the blend of the text's coverage worked out here.
#include "capture_socket.h"
#include "datagram.h"
#include "run_process.h"
#include "screen_model.h"
#include "test_files.h"
#include "text_render.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct tile {
    unsigned x, y, width, height;
};

// A virtual screen over the tiles (one canvas: one tile), each painted `background` first.
struct wall_model {
    std::vector<tile> tiles;
    screen_model screen;
    wall_model(std::vector<tile> t, unsigned width, unsigned height, wire::pixel background)
        : tiles(std::move(t)), screen(width, height) {
        for (unsigned y = 0; y < height; y++)
            for (unsigned x = 0; x < width; x++) {
                background.x = uint16_t(x), background.y = uint16_t(y);
                screen.draw(background);
            }
    }
    // Draws one datagram received by tile `i`, at the tile's place.
    void draw(size_t i, const bytes &d) {
        ASSERT_GE(d.size(), records_offset);
        ASSERT_LT(d[0], 6) << "a datagram of type " << int(d[0]);
        const size_t size = record_sizes[d[0]];
        ASSERT_EQ((d.size() - records_offset) % size, 0u) << "a partial record";
        for (size_t o = records_offset; o + size <= d.size(); o += size) {
            decoded_pixel p = decode_record(d[0], d.data() + o);
            if (p.x >= tiles[i].width || p.y >= tiles[i].height) continue; // off that screen
            screen.draw({uint16_t(p.x + tiles[i].x), uint16_t(p.y + tiles[i].y), p.red, p.green,
                         p.blue, p.alpha});
        }
    }
    const uint8_t *at(unsigned x, unsigned y) const {
        return &screen.rgb[(size_t(y) * screen.width + x) * 3];
    }
};

std::string temp_file(const std::string &name, const std::string &text) {
    const std::string path = test_file(name);
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

// The arguments that aim at the canvases: --host and --port, or a wall file of them.
std::vector<std::string> aim(const std::vector<capture_socket *> &canvases,
                             const std::vector<tile> &tiles) {
    if (canvases.size() == 1) return {"--host", "127.0.0.1", "--port", canvases[0]->port()};
    std::string text;
    for (size_t i = 0; i < canvases.size(); i++)
        text += "127.0.0.1 " + canvases[i]->port() + " " + std::to_string(tiles[i].x) + " " +
                std::to_string(tiles[i].y) + " " + std::to_string(tiles[i].width) + " " +
                std::to_string(tiles[i].height) + "\n";
    return {"--wall", temp_file("text-wall.txt", text)};
}

// One datagram as a screen of the wall received it.
struct arrival {
    std::chrono::steady_clock::time_point at;
    size_t screen;
    const bytes *d;
};

// Every datagram of every screen, in the order of arrival, once the sockets have stopped.
std::vector<arrival> in_arrival_order(const std::vector<capture_socket *> &canvases) {
    std::vector<arrival> all;
    for (size_t i = 0; i < canvases.size(); i++) {
        canvases[i]->stop();
        for (size_t k = 0; k < canvases[i]->datagrams().size(); k++)
            all.push_back({canvases[i]->arrivals()[k], i, &canvases[i]->datagrams()[k]});
    }
    std::sort(all.begin(), all.end(), [](auto &a, auto &b) { return a.at < b.at; });
    return all;
}

process_outcome send(std::vector<std::string> args, const std::string &stdin_path = "/dev/null") {
    args.insert(args.begin(), FBCANVAS_SEND);
    process_outcome o = run_process(args, stdin_path, 30000);
    std::this_thread::sleep_for(100ms); // the last datagrams reach the readers
    return o;
}

struct layout_case {
    const char *name;
    std::vector<tile> tiles; // one: a canvas; more: a wall
};

class text_over_background : public testing::TestWithParam<layout_case> {};

// Pixel for pixel: where the text has coverage c (0 to 255) the canvas shows the text colour
// blended at alpha c over what was painted, by the protocol's blend; elsewhere what was painted.
TEST_P(text_over_background, is_the_blend_of_the_coverage) {
    const std::vector<tile> &tiles = GetParam().tiles;
    unsigned width = 0, height = 0;
    for (const tile &t : tiles)
        width = std::max(width, t.x + t.width), height = std::max(height, t.y + t.height);
    std::vector<std::unique_ptr<capture_socket>> owned;
    std::vector<capture_socket *> canvases;
    for (size_t i = 0; i < tiles.size(); i++) {
        owned.push_back(std::make_unique<capture_socket>());
        canvases.push_back(owned.back().get());
    }
    const std::string text = "Ag fi Wave\n\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 12:45"; // Arabic too
    const long at_x = 7, at_y = 5;
    std::vector<std::string> args = aim(canvases, tiles);
    for (const char *a : {"--quiet", "--text"})
        args.push_back(a);
    args.push_back(text);
    for (const std::string &a :
         {std::string("--font"), dejavu, std::string("--size"), std::string("22"),
          std::string("--colour"), std::string("ffc020"), std::string("--at"),
          std::to_string(at_x) + "," + std::to_string(at_y)})
        args.push_back(a);
    const process_outcome o = send(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");

    const wire::pixel painted{0, 0, 30, 90, 160, 255};
    wall_model shown(tiles, width, height, painted);
    for (size_t i = 0; i < canvases.size(); i++) {
        canvases[i]->stop();
        for (const bytes &d : canvases[i]->datagrams())
            shown.draw(i, d);
    }
    text_style style;
    style.font = dejavu, style.size = 22;
    auto drawn = render_text(text, style); // white: its alpha is the coverage
    ASSERT_TRUE(drawn) << drawn.failed().message;
    size_t wrong = 0, inked = 0;
    std::string first;
    for (unsigned y = 0; y < height; y++)
        for (unsigned x = 0; x < width; x++) {
            const long tx = long(x) - at_x, ty = long(y) - at_y;
            unsigned c = 0;
            if (tx >= 0 && ty >= 0 && tx < long(drawn->width) && ty < long(drawn->height))
                c = drawn->rgba[(size_t(ty) * drawn->width + size_t(tx)) * 4 + 3];
            bool on_a_screen = false;
            for (const tile &t : tiles)
                on_a_screen = on_a_screen ||
                              (x >= t.x && x < t.x + t.width && y >= t.y && y < t.y + t.height);
            if (!on_a_screen) continue;
            inked += c > 0;
            const uint8_t expected[3] = {mix(30, 0xff, uint8_t(c)), mix(90, 0xc0, uint8_t(c)),
                                         mix(160, 0x20, uint8_t(c))};
            const uint8_t *got = shown.at(x, y);
            if (!std::equal(expected, expected + 3, got) && wrong++ == 0)
                first = "at " + std::to_string(x) + "," + std::to_string(y) + " coverage " +
                        std::to_string(c) + ": expected " + std::to_string(expected[0]) + "," +
                        std::to_string(expected[1]) + "," + std::to_string(expected[2]) +
                        ", shown " + std::to_string(got[0]) + "," + std::to_string(got[1]) + "," +
                        std::to_string(got[2]);
        }
    EXPECT_GT(inked, 500u) << "hardly any ink on the screens";
    EXPECT_EQ(wrong, 0u) << "pixels not the blend of the coverage; first " << first;
}

INSTANTIATE_TEST_SUITE_P(
    layouts, text_over_background,
    testing::Values(layout_case{"one_canvas", {{0, 0, 200, 70}}},
                    // Two screens side by side, the text across the seam, and one below.
                    layout_case{"wall", {{0, 0, 60, 40}, {60, 0, 140, 40}, {0, 40, 200, 30}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A FIFO that the test writes lines into, read by fbcanvas-send as its standard input.
struct line_feeder {
    std::string path = test_file("text-lines.fifo");
    line_feeder() { EXPECT_EQ(mkfifo(path.c_str(), 0600), 0); }
    ~line_feeder() { unlink(path.c_str()); }
};

class text_lines : public testing::TestWithParam<layout_case> {};

TEST_P(text_lines, three_lines_three_pictures_and_only_what_changed_after_the_first) {
    const std::vector<tile> &tiles = GetParam().tiles; // together 240 x 24
    std::vector<std::unique_ptr<capture_socket>> owned;
    std::vector<capture_socket *> canvases;
    for (size_t i = 0; i < tiles.size(); i++) {
        owned.push_back(std::make_unique<capture_socket>());
        canvases.push_back(owned.back().get());
    }
    line_feeder fifo;
    const std::vector<std::string> lines = {"build 41: passed", "build 42: running",
                                            "build 42: FAILED"};
    std::vector<std::chrono::steady_clock::time_point> written;
    std::thread writer([&] {
        const int fd = open(fifo.path.c_str(), O_WRONLY); // once the sender opens it
        if (fd < 0) return;
        for (const std::string &line : lines) {
            std::this_thread::sleep_for(700ms); // the picture before is sent by then
            written.push_back(std::chrono::steady_clock::now());
            const std::string text = line + "\n";
            if (write(fd, text.data(), text.size()) != ssize_t(text.size())) break;
        }
        std::this_thread::sleep_for(700ms);
        close(fd);
    });
    std::vector<std::string> args = aim(canvases, tiles);
    for (const std::string &a :
         {std::string("--quiet"), std::string("--refresh"), std::string("0"), std::string("--text"),
          std::string("-"), std::string("--font"), dejavu, std::string("--size"), std::string("18"),
          std::string("--fit"), std::string("240x24")})
        args.push_back(a);
    const process_outcome o = send(args, fifo.path);
    writer.join();
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(written.size(), 3u);

    const std::vector<arrival> all = in_arrival_order(canvases);

    text_style style;
    style.font = dejavu, style.size = 18, style.box_width = 240, style.box_height = 24;
    style.background = text_colour{0, 0, 0, 255};
    wall_model shown(tiles, 240, 24, {0, 0, 255, 255, 255, 255});
    std::vector<uint8_t> before;
    size_t next = 0;
    for (size_t k = 0; k < lines.size(); k++) {
        auto expected = render_text(lines[k], style);
        ASSERT_TRUE(expected);
        // The datagrams of picture k: after its line was written, before the next one.
        std::vector<bool> touched(240 * 24, false);
        size_t sent = 0;
        for (; next < all.size() && (k + 1 == lines.size() || all[next].at < written[k + 1]);
             next++) {
            EXPECT_GT(all[next].at, written[k]) << "a datagram before line " << k;
            const bytes &d = *all[next].d;
            const tile &t = tiles[all[next].screen];
            const size_t size = record_sizes[d[0]];
            for (size_t o = records_offset; o + size <= d.size(); o += size) {
                decoded_pixel p = decode_record(d[0], d.data() + o);
                if (p.x < t.width && p.y < t.height) touched[(p.y + t.y) * 240u + p.x + t.x] = true;
                sent++;
            }
            shown.draw(all[next].screen, d);
        }
        // The screens show the line drawn in its box (opaque, so exact).
        size_t wrong = 0, changed = 0, untouched_change = 0, needless = 0;
        for (size_t i = 0; i < 240u * 24; i++) {
            const uint8_t *e = &expected->rgba[i * 4];
            if (!std::equal(e, e + 3, &shown.screen.rgb[i * 3])) wrong++;
            if (k > 0) {
                const bool differs = !std::equal(e, e + 4, &before[i * 4]);
                changed += differs;
                if (differs && !touched[i]) untouched_change++;
                if (!differs && touched[i]) needless++;
            }
        }
        EXPECT_EQ(wrong, 0u) << "picture " << k << " ('" << lines[k] << "') not shown exactly";
        if (k == 0) {
            EXPECT_EQ(sent, 240u * 24) << "the first picture goes whole";
        } else {
            EXPECT_GT(changed, 0u);
            EXPECT_EQ(untouched_change, 0u) << "picture " << k << ": changed pixels not sent";
            EXPECT_EQ(needless, 0u) << "picture " << k << ": unchanged pixels sent again";
            EXPECT_EQ(sent, changed) << "picture " << k;
        }
        before = expected->rgba;
    }
}

INSTANTIATE_TEST_SUITE_P(layouts, text_lines,
                         testing::Values(layout_case{"one_canvas", {{0, 0, 240, 24}}},
                                         layout_case{"wall", {{0, 0, 100, 24}, {100, 0, 140, 24}}}),
                         [](const auto &info) { return std::string(info.param.name); });

// The ink's left edge in each frame, across the seam of a wall too, steps by the distance the
// speed covers in a frame, and the steps add up to the speed times the time taken.
class text_scroll : public testing::TestWithParam<layout_case> {};

TEST_P(text_scroll, ink_moves_by_speed_times_time) {
    const std::vector<tile> &tiles = GetParam().tiles;
    const unsigned width = 300, height = 36;
    std::vector<std::unique_ptr<capture_socket>> owned;
    std::vector<capture_socket *> canvases;
    for (size_t i = 0; i < tiles.size(); i++) {
        owned.push_back(std::make_unique<capture_socket>());
        canvases.push_back(owned.back().get());
    }
    const double speed = 150, fps = 25;
    std::vector<std::string> args = aim(canvases, tiles);
    for (const std::string &a :
         {std::string("--quiet"), std::string("--text"), std::string("I scroll"),
          std::string("--font"), dejavu, std::string("--size"), std::string("24"),
          std::string("--scroll"), std::string("150"), std::string("--fps"), std::string("25"),
          std::string("--fit"), std::to_string(width) + "x" + std::to_string(height)})
        args.push_back(a);
    const process_outcome o = send(args);
    ASSERT_EQ(o.status, 0) << o.err;

    const std::vector<arrival> all = in_arrival_order(canvases);
    ASSERT_FALSE(all.empty());

    text_style alone;
    alone.font = dejavu, alone.size = 24, alone.background = text_colour{0, 0, 0, 255};
    auto strip = render_text("I scroll", alone);
    ASSERT_TRUE(strip);
    long offset = -1; // the strip's first column of ink
    for (unsigned x = 0; x < strip->width && offset < 0; x++)
        for (unsigned y = 0; y < strip->height; y++)
            if (strip->rgba[(size_t(y) * strip->width + x) * 4] > 127) offset = long(x);

    wall_model shown(tiles, width, height, {0, 0, 0, 0, 0, 255});
    auto ink_left = [&]() -> long {
        for (unsigned x = 0; x < width; x++)
            for (unsigned y = 0; y < height; y++)
                if (shown.at(x, y)[0] > 127) return long(x);
        return -1;
    };
    // A frame's datagrams come together; frames are 40 ms apart.
    std::vector<std::pair<double, long>> frames; // seconds since the first, ink edge
    for (size_t i = 0; i < all.size(); i++) {
        shown.draw(all[i].screen, *all[i].d);
        const bool last_of_frame = i + 1 == all.size() || all[i + 1].at - all[i].at > 15ms;
        if (last_of_frame)
            frames.push_back(
                {std::chrono::duration<double>(all[i].at - all[0].at).count(), ink_left()});
    }
    // Only what moved goes out: whole pictures at the start and at each refresh (every 2 s),
    // else a small part of the box each frame.
    size_t records = 0;
    for (const arrival &a : all)
        records += (a.d->size() - records_offset) / record_sizes[(*a.d)[0]];
    const size_t box = size_t(width) * height;
    EXPECT_LT(records, 3 * box + frames.size() * box / 4)
        << frames.size() << " frames: not only what moved was sent";
    size_t checked = 0;
    long previous_step = -1;
    // Once the first glyph is within a step of the left edge, the next frame may show the
    // glyph after it leading.
    bool leaving = false;
    for (const auto &[t, left] : frames) {
        if (leaving || left < 0 || left + 1 >= long(width)) continue; // no edge in the box
        leaving = double(left) < speed / fps + 2;
        // Frame k puts the edge at width - round(speed * k / fps) + offset.
        const double travelled = double(long(width) + offset - left);
        const long k = std::lround(travelled * fps / speed);
        EXPECT_NEAR(double(left), double(long(width) + offset) - speed * double(k) / fps, 1.0)
            << "the edge at " << left << " is on no frame's step";
        EXPECT_GT(k, previous_step) << "the ink went back";
        // Frames may arrive late under load, never early.
        EXPECT_GE(t + 0.1, double(k) / fps) << "frame " << k << " shown at " << t << " s";
        previous_step = k;
        checked++;
    }
    EXPECT_GT(checked, 10u) << "too few frames with an edge of ink in the box";
    // At the end the text has left: the box is its background again.
    EXPECT_EQ(ink_left(), -1);
}

INSTANTIATE_TEST_SUITE_P(layouts, text_scroll,
                         testing::Values(layout_case{"one_canvas", {{0, 0, 300, 36}}},
                                         layout_case{"wall", {{0, 0, 100, 36}, {100, 0, 200, 36}}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct refusal_case {
    const char *name;
    std::vector<std::string> args;
    const char *message_part;
    int status = 2; // a bad request; 1: one that could not be carried out
};

class text_refused : public testing::TestWithParam<refusal_case> {};

// Bad input: status 2 (1 for a file that cannot be read, as for pictures), the first line
// naming what is wrong, nothing sent.
TEST_P(text_refused, with_its_status_and_one_line) {
    capture_socket canvas;
    std::vector<std::string> args = {"--host", "127.0.0.1", "--port", canvas.port()};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const process_outcome o = send(args);
    canvas.stop();
    EXPECT_EQ(o.status, GetParam().status) << o.err;
    EXPECT_NE(o.err.find(GetParam().message_part), std::string::npos) << o.err;
    const std::string first_line = o.err.substr(0, o.err.find('\n'));
    EXPECT_NE(first_line.find(GetParam().message_part), std::string::npos) << o.err;
    EXPECT_TRUE(canvas.datagrams().empty()) << "something was sent";
}

INSTANTIATE_TEST_SUITE_P(
    bad_input, text_refused,
    testing::Values(
        refusal_case{
            "unknown_font", {"--text", "x", "--font", "Nonesuch Sans:bold"}, "Nonesuch Sans"},
        refusal_case{
            "missing_font_file", {"--text", "x", "--font", "/no/such.ttf"}, "/no/such.ttf"},
        refusal_case{"empty_text", {"--text", ""}, "empty"},
        refusal_case{"scroll_without_box", {"--text", "x", "--scroll", "50"}, "--fit"},
        refusal_case{"size_0", {"--text", "x", "--size", "0"}, "--size"},
        refusal_case{"size_2049", {"--text", "x", "--size", "2049"}, "--size"},
        refusal_case{
            "too_many_pixels", {"--text", std::string(400, 'M'), "--size", "2048"}, "33554432"},
        refusal_case{"bad_colour", {"--text", "x", "--colour", "red"}, "--colour"},
        refusal_case{"bad_background", {"--text", "x", "--background", "12345"}, "--background"},
        refusal_case{"bad_align", {"--text", "x", "--align", "middle"}, "--align"},
        refusal_case{"text_and_a_file", {"--text", "x", "picture.png"}, "--text"},
        refusal_case{"lines_with_loop", {"--text", "-", "--loop"}, "--loop"},
        refusal_case{
            "lines_with_scroll", {"--text", "-", "--scroll", "50", "--fit", "9x9"}, "--scroll"},
        refusal_case{"fps_without_scroll", {"--text", "x", "--fps", "10"}, "--fps"},
        refusal_case{"style_without_text", {"--fill", "2x2:000000", "--size", "20"}, "--text"},
        refusal_case{"lines_box_too_large", {"--text", "-", "--fit", "10000x10000"}, "33554432"},
        refusal_case{"ticker_box_too_large",
                     {"--text", "x", "--scroll", "9", "--fit", "9000x9000"},
                     "33554432"},
        refusal_case{
            "missing_text_file", {"--text-file", "/no/such/file.txt"}, "/no/such/file.txt", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(text_input, invalid_utf8_is_drawn_with_replacement_characters) {
    capture_socket bad, replaced;
    const process_outcome a = send({"--host", "127.0.0.1", "--port", bad.port(), "--quiet",
                                    "--text", "a\xFF\xC0z", "--font", dejavu});
    const process_outcome b = send({"--host", "127.0.0.1", "--port", replaced.port(), "--quiet",
                                    "--text", "a\xEF\xBF\xBD\xEF\xBF\xBDz", "--font", dejavu});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    bad.stop(), replaced.stop();
    EXPECT_FALSE(bad.datagrams().empty());
    EXPECT_EQ(bad.datagrams(), replaced.datagrams());
}

struct same_text_case {
    const char *name;
    std::string option_text; // as typed after --text
    std::string file_text;   // a --text-file's bytes, taken as they are
};

class same_picture : public testing::TestWithParam<same_text_case> {};

// \n typed in --text starts a line and \\ is one backslash; a file's text is not unescaped.
TEST_P(same_picture, as_the_text_file) {
    capture_socket from_option, from_file;
    const std::string file = temp_file("escaped.txt", GetParam().file_text);
    const process_outcome a = send({"--host", "127.0.0.1", "--port", from_option.port(), "--quiet",
                                    "--text", GetParam().option_text, "--font", dejavu});
    const process_outcome b = send({"--host", "127.0.0.1", "--port", from_file.port(), "--quiet",
                                    "--text-file", file, "--font", dejavu});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    from_option.stop(), from_file.stop();
    EXPECT_FALSE(from_option.datagrams().empty());
    EXPECT_EQ(from_option.datagrams(), from_file.datagrams());
}

INSTANTIATE_TEST_SUITE_P(
    escapes, same_picture,
    testing::Values(same_text_case{"typed_line_break", "two\\nlines", "two\nlines"},
                    same_text_case{"line_feed", "two\nlines", "two\nlines\n"},
                    same_text_case{"backslash", "back\\\\slash \\x", "back\\slash \\x"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(text_input, text_file_is_the_same_as_the_text) {
    capture_socket from_option, from_file;
    const std::string text = "two lines\nof text";
    const std::string file = temp_file("text.txt", text + "\n");
    const process_outcome a = send({"--host", "127.0.0.1", "--port", from_option.port(), "--quiet",
                                    "--text", text, "--font", dejavu});
    const process_outcome b = send({"--host", "127.0.0.1", "--port", from_file.port(), "--quiet",
                                    "--text-file", file, "--font", dejavu});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    from_option.stop(), from_file.stop();
    EXPECT_FALSE(from_option.datagrams().empty());
    EXPECT_EQ(from_option.datagrams(), from_file.datagrams());
}

} // namespace
