// libfbcanvas through its public API only: what fbcanvas::canvas sends to capture sockets on
// loopback, decoded here by the server's own record decoder, and what the server's draw makes of
// it on a memory framebuffer. Expected records and pixels follow the protocol's rules, worked out
// in the tests.
#include "capture_socket.h"
#include "datagram.h"
#include "memory_screen.h"
#include "test_files.h"

#include <fbcanvas/canvas.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

namespace {

using namespace std::chrono_literals;

struct record {
    int type;
    decoded_pixel p;
};

std::vector<record> records_of(const std::vector<capture_socket::bytes> &datagrams,
                               size_t first = 0, size_t count = SIZE_MAX) {
    std::vector<record> out;
    for (size_t i = first; i < datagrams.size() && i - first < count; ++i) {
        const auto &d = datagrams[i];
        EXPECT_GE(d.size(), records_offset + 1) << "datagram " << i << " is empty";
        if (d.size() < records_offset) continue;
        const unsigned type = d[0];
        EXPECT_LT(type, 6u) << "datagram " << i;
        if (type >= 6) continue;
        EXPECT_EQ((d.size() - records_offset) % record_sizes[type], 0u)
            << "datagram " << i << " of type " << type << " holds a partial record";
        for (size_t at = records_offset; at + record_sizes[type] <= d.size();
             at += record_sizes[type])
            out.push_back({int(type), decode_record(type, d.data() + at)});
    }
    return out;
}

// The protocol's cheapest exact type of one pixel (alpha above 0), from its rules: packed 12-bit
// coordinates where both fit; one byte of colour where the colour has no more bits than 3-3-2
// (opaque) or 2-2-2-2 (alpha 64, 128, 192); alpha only where the pixel is not opaque.
int expected_type(unsigned x, unsigned y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    const bool packed = x <= 0xFFF && y <= 0xFFF;
    if (!packed) return a == 255 ? 0 : 1;
    if (a == 255) return r % 32 == 0 && g % 32 == 0 && b % 64 == 0 ? 4 : 2;
    return r % 64 == 0 && g % 64 == 0 && b % 64 == 0 && a % 64 == 0 ? 5 : 3;
}

fbcanvas::canvas canvas_at(const capture_socket &s) {
    fbcanvas::canvas c("127.0.0.1", uint16_t(std::stoi(s.port())));
    c.set_rate(1e6);
    return c;
}

using rgba = std::array<uint8_t, 4>;

struct pixel_case {
    const char *name;
    rgba value;
    long at_x;
};

class paint_types : public ::testing::TestWithParam<pixel_case> {};

// One pixel of each kind goes out in the type the protocol's rules give it, at its place, with
// its value exactly.
TEST_P(paint_types, each_pixel_in_its_cheapest_record) {
    const pixel_case &k = GetParam();
    capture_socket s;
    fbcanvas::canvas c = canvas_at(s);
    const fbcanvas::picture p{1, 1, 4, fbcanvas::layout::rgba, k.value.data()};
    c.paint(p, k.at_x, 9);
    s.stop();
    const std::vector<record> got = records_of(s.datagrams());
    ASSERT_EQ(got.size(), 1u) << "one record for one pixel";
    const auto [r, g, b, a] = k.value;
    EXPECT_EQ(got[0].type, expected_type(unsigned(k.at_x), 9, r, g, b, a));
    EXPECT_EQ(got[0].p.x, unsigned(k.at_x));
    EXPECT_EQ(got[0].p.y, 9u);
    EXPECT_EQ((rgba{got[0].p.red, got[0].p.green, got[0].p.blue, got[0].p.alpha}), k.value);
}

INSTANTIATE_TEST_SUITE_P(canvas, paint_types,
                         ::testing::Values(pixel_case{"opaque_332", {0xE0, 0x20, 0xC0, 255}, 5},
                                           pixel_case{"opaque_full", {0x12, 0x34, 0x56, 255}, 5},
                                           pixel_case{"alpha_2222", {0x40, 0x80, 0xC0, 128}, 5},
                                           pixel_case{"alpha_full", {0x12, 0x34, 0x56, 100}, 5},
                                           pixel_case{"far_opaque", {0x12, 0x34, 0x56, 255}, 5000},
                                           pixel_case{"far_alpha", {0x12, 0x34, 0x56, 100}, 5000}),
                         [](const auto &info) { return std::string(info.param.name); });

// A picture with rows further apart than its width (a window of a larger buffer), in RGB.
TEST(canvas, paint_reads_rows_at_their_stride_and_skips_transparent_pixels) {
    capture_socket s;
    fbcanvas::canvas c = canvas_at(s);
    constexpr unsigned w = 7, h = 5, stride = 40;
    std::vector<uint8_t> rgb(stride * h, 0xEE); // the bytes past each row are not pixels
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned ch = 0; ch < 3; ++ch)
                rgb[y * stride + x * 3 + ch] = uint8_t(x * 30 + y * 7 + ch);
    c.paint({w, h, stride, fbcanvas::layout::rgb, rgb.data()}, 100, 200);
    std::vector<uint8_t> row(4 * 4, 0);
    row[4 * 2 + 0] = 9, row[4 * 2 + 3] = 255; // one visible pixel of four
    c.paint({4, 1, 0, fbcanvas::layout::rgba, row.data()}, 0, 0);
    s.stop();
    std::map<std::pair<unsigned, unsigned>, rgba> seen;
    for (const record &r : records_of(s.datagrams()))
        EXPECT_TRUE(
            seen.emplace(std::pair{r.p.x, r.p.y}, rgba{r.p.red, r.p.green, r.p.blue, r.p.alpha})
                .second)
            << "pixel " << r.p.x << "," << r.p.y << " sent twice";
    ASSERT_EQ(seen.size(), size_t(w * h + 1));
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const rgba want{uint8_t(x * 30 + y * 7), uint8_t(x * 30 + y * 7 + 1),
                            uint8_t(x * 30 + y * 7 + 2), 255};
            EXPECT_EQ((seen[{100 + x, 200 + y}]), want) << "at " << x << "," << y;
        }
    EXPECT_EQ((seen[{2, 0}]), (rgba{9, 0, 0, 255}));
}

// The first show sends every pixel, the next only those that changed, and with a refresh due
// the whole frame again.
TEST(canvas, show_sends_only_what_changed_until_the_refresh) {
    capture_socket s;
    fbcanvas::canvas c = canvas_at(s);
    c.set_refresh(0);
    constexpr unsigned w = 64, h = 48;
    std::vector<uint8_t> frame(w * h * 3, 0x33);
    const fbcanvas::picture p{w, h, 0, fbcanvas::layout::rgb, frame.data()};
    c.show(p, 10, 10);
    const size_t first = c.summary().datagrams;
    const std::vector<std::pair<unsigned, unsigned>> changed = {{0, 0}, {17, 5}, {63, 47}};
    for (auto [x, y] : changed)
        frame[(y * w + x) * 3] = 0x99;
    c.show(p, 10, 10);
    const size_t second = c.summary().datagrams - first;
    c.show(p, 10, 10); // nothing changed: nothing to send
    EXPECT_EQ(c.summary().datagrams, first + second);
    c.set_refresh(1e-9); // every frame from now on is due whole
    c.show(p, 10, 10);
    const size_t third = c.summary().datagrams - first - second;
    s.stop();
    ASSERT_EQ(s.datagrams().size(), first + second + third) << "loopback lost datagrams";
    EXPECT_EQ(records_of(s.datagrams(), 0, first).size(), size_t(w * h));
    const std::vector<record> delta = records_of(s.datagrams(), first, second);
    ASSERT_EQ(delta.size(), changed.size());
    for (size_t i = 0; i < changed.size(); ++i) {
        EXPECT_EQ(delta[i].p.x, 10 + changed[i].first);
        EXPECT_EQ(delta[i].p.y, 10 + changed[i].second);
        EXPECT_EQ(delta[i].p.red, 0x99);
    }
    EXPECT_EQ(records_of(s.datagrams(), first + second, third).size(), size_t(w * h));
}

// paint() between frames leaves show()'s comparison alone; moving the frame sends it whole.
TEST(canvas, show_keeps_its_delta_across_paint_and_starts_over_when_moved) {
    capture_socket s;
    fbcanvas::canvas c = canvas_at(s);
    c.set_refresh(0);
    std::vector<uint8_t> frame(8 * 8 * 4, 0xFF);
    const fbcanvas::picture p{8, 8, 0, fbcanvas::layout::rgba, frame.data()};
    c.show(p);
    const size_t shown = c.summary().pixels;
    c.fill(100, 100, 2, 2, {1, 2, 3});
    const size_t filled = c.summary().pixels - shown;
    c.show(p);
    EXPECT_EQ(c.summary().pixels, shown + filled) << "an unchanged frame after a paint sent pixels";
    c.show(p, 1, 0);
    EXPECT_EQ(c.summary().pixels, 2 * shown + filled) << "a moved frame is not sent whole";
    EXPECT_EQ(shown, 64u);
    EXPECT_EQ(filled, 4u);
}

// The server's draw on a memory framebuffer shows what was painted, exactly, and nothing else.
TEST(canvas, the_server_draws_paint_and_fill_exactly) {
    capture_socket s;
    fbcanvas::canvas c = canvas_at(s);
    memory_screen screen(64, 32, 32);
    constexpr unsigned w = 9, h = 6;
    std::vector<uint8_t> pixels(w * h * 4);
    for (unsigned i = 0; i < w * h; ++i)
        pixels[i * 4] = uint8_t(i * 5), pixels[i * 4 + 1] = uint8_t(255 - i),
                   pixels[i * 4 + 2] = uint8_t(i * 3), pixels[i * 4 + 3] = i % 4 == 0 ? 0 : 255;
    c.paint({w, h, 0, fbcanvas::layout::rgba, pixels.data()}, 3, 4);
    c.fill(40, 20, 5, 3, {200, 100, 50});
    s.stop();
    for (const auto &d : s.datagrams())
        draw_datagram(d.data(), d.size());
    for (unsigned y = 0; y < 32; ++y)
        for (unsigned x = 0; x < 64; ++x) {
            std::array<uint8_t, 3> want{0, 0, 0}; // blue, green, red in memory
            if (x >= 3 && x < 3 + w && y >= 4 && y < 4 + h) {
                const unsigned i = (y - 4) * w + (x - 3);
                if (i % 4 != 0) want = {uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 5)};
            }
            if (x >= 40 && x < 45 && y >= 20 && y < 23) want = {50, 100, 200};
            ASSERT_EQ(screen.bgr(x, y), want) << "at " << x << "," << y;
        }
    EXPECT_TRUE(screen.guards_intact());
}

// At `rate` datagrams a second after a burst of at most 32, N datagrams cannot all be handed
// over in less than (N - 32) / rate seconds.
TEST(canvas, paint_keeps_to_the_rate) {
    capture_socket s;
    fbcanvas::canvas c("127.0.0.1", uint16_t(std::stoi(s.port())));
    constexpr double rate = 4000;
    c.set_rate(rate);
    std::vector<uint8_t> noise(200 * 100 * 3);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 2654435761u >> 13);
    const auto start = std::chrono::steady_clock::now();
    c.paint({200, 100, 0, fbcanvas::layout::rgb, noise.data()});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t n = c.summary().datagrams;
    ASSERT_GT(n, 64u);
    EXPECT_GE(took, (double(n) - 32) / rate) << n << " datagrams in " << took << " s";
}

// Two canvases side by side as one: each receives its tile's part, in its own coordinates.
TEST(canvas, a_wall_sends_each_screen_its_part) {
    capture_socket left, right;
    const std::string path = test_file("wall.txt");
    std::ofstream(path) << "127.0.0.1 " << left.port() << " 0 0 10 10\n"
                        << "127.0.0.1 " << right.port() << " 12 0 10 10\n";
    fbcanvas::canvas c = fbcanvas::canvas::wall(path);
    c.fill(8, 2, 6, 1, {255, 255, 255}); // columns 8 to 13: 8, 9 on the left; 12, 13 on the right
    left.stop(), right.stop();
    std::vector<unsigned> xs_left, xs_right;
    for (const record &r : records_of(left.datagrams()))
        xs_left.push_back(r.p.x);
    for (const record &r : records_of(right.datagrams()))
        xs_right.push_back(r.p.x);
    EXPECT_EQ(xs_left, (std::vector<unsigned>{8, 9}));
    EXPECT_EQ(xs_right, (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(c.summary().pixels, 4u);
    std::remove(path.c_str());
}

struct bad_case {
    const char *name;
    fbcanvas::picture picture;
    const char *message_part;
};

const uint8_t some_pixels[64] = {};

class bad_pictures : public ::testing::TestWithParam<bad_case> {};

// A picture that is not one is a usage error, and nothing is sent.
TEST_P(bad_pictures, throw_and_send_nothing) {
    capture_socket s;
    fbcanvas::canvas c = canvas_at(s);
    try {
        c.paint(GetParam().picture);
        FAIL() << "no error";
    } catch (const fbcanvas::error &e) {
        EXPECT_EQ(e.reason(), fbcanvas::error::kind::usage);
        EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos)
            << e.what();
    }
    s.stop();
    EXPECT_TRUE(s.datagrams().empty());
    EXPECT_EQ(c.summary().datagrams, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    canvas, bad_pictures,
    ::testing::Values(
        bad_case{"empty", {0, 3, 0, fbcanvas::layout::rgb, some_pixels}, "empty"},
        bad_case{"no_data", {2, 2, 0, fbcanvas::layout::rgb, nullptr}, "no pixels"},
        bad_case{"short_stride", {4, 2, 8, fbcanvas::layout::rgb, some_pixels}, "fewer than 12"},
        bad_case{"all_transparent", {4, 4, 0, fbcanvas::layout::rgba, some_pixels}, "transparent"},
        bad_case{"huge", {70000, 1, 0, fbcanvas::layout::rgb, some_pixels}, "on a side"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(canvas, a_picture_wholly_outside_the_reach_of_the_records_is_an_error) {
    capture_socket s;
    fbcanvas::canvas c = canvas_at(s);
    EXPECT_THROW(c.paint({1, 1, 0, fbcanvas::layout::rgb, some_pixels}, 70000, 0), fbcanvas::error);
    EXPECT_THROW(c.set_rate(0), fbcanvas::error);
}

TEST(canvas, an_unknown_host_throws_the_senders_message) {
    try {
        fbcanvas::canvas c("no-such-host.invalid");
        FAIL() << "no error";
    } catch (const fbcanvas::error &e) {
        EXPECT_NE(std::string(e.what()).find("no-such-host.invalid"), std::string::npos)
            << e.what();
        const std::runtime_error &base = e; // an ordinary runtime_error to callers that want one
        EXPECT_STREQ(base.what(), e.what());
    }
}

TEST(canvas, a_missing_wall_file_throws) {
    EXPECT_THROW(fbcanvas::canvas::wall("/nonexistent/wall.txt"), fbcanvas::error);
}

// Nothing listens: the refusal comes back on a later send or by flush(), as kind refused.
TEST(canvas, a_refusing_canvas_throws_refused) {
    const uint16_t port = free_port(SOCK_DGRAM);
    fbcanvas::canvas c("127.0.0.1", port);
    const rgba red{255, 0, 0, 255};
    std::optional<fbcanvas::error> caught;
    for (int attempt = 0; attempt < 50 && !caught; ++attempt)
        try {
            c.paint({1, 1, 0, fbcanvas::layout::rgba, red.data()});
            c.flush();
        } catch (const fbcanvas::error &e) {
            caught = e;
        }
    ASSERT_TRUE(caught) << "no refusal in 50 paints";
    EXPECT_EQ(caught->reason(), fbcanvas::error::kind::refused);
    EXPECT_NE(std::string(caught->what()).find(std::to_string(port)), std::string::npos)
        << caught->what();
}

// Calls whose places, sizes or rates no canvas can take: each is a usage error before anything is
// sent, whatever the arithmetic on them would overflow to.
struct bad_call {
    const char *name;
    std::function<void(fbcanvas::canvas &)> call;
    const char *message_part;
};

class bad_calls : public ::testing::TestWithParam<bad_call> {};

const rgba opaque{10, 20, 30, 255};
const fbcanvas::picture one_pixel{1, 1, 0, fbcanvas::layout::rgba, opaque.data()};

TEST_P(bad_calls, throw_usage_and_send_nothing) {
    capture_socket s;
    fbcanvas::canvas c = canvas_at(s);
    try {
        GetParam().call(c);
        FAIL() << "no error";
    } catch (const fbcanvas::error &e) {
        EXPECT_EQ(e.reason(), fbcanvas::error::kind::usage) << e.what();
        EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos)
            << e.what();
    }
    s.stop();
    EXPECT_TRUE(s.datagrams().empty());
    EXPECT_EQ(c.summary().datagrams, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    canvas, bad_calls,
    ::testing::Values(
        bad_call{"paint_at_long_min", [](auto &c) { c.paint(one_pixel, LONG_MIN, 0); }, "place"},
        bad_call{"show_at_long_max", [](auto &c) { c.show(one_pixel, 0, LONG_MAX); }, "place"},
        bad_call{"fill_at_long_min", [](auto &c) { c.fill(0, LONG_MIN, 1, 1, {}); }, "place"},
        bad_call{"paint_past_a_walls_reach", [](auto &c) { c.paint(one_pixel, 131071, 0); },
                 "131070"},
        bad_call{"paint_left_of_any_reach", [](auto &c) { c.paint(one_pixel, -65537, 0); },
                 "-65536"},
        bad_call{"fill_whose_area_overflows",
                 [](auto &c) {
                     c.fill(0, 0, 4294836226u, 2147549185u, {255, 0, 0});
                 },
                 "fill"},
        bad_call{"fill_whose_product_wraps_to_small",
                 [](auto &c) {
                     c.fill(0, 0, 0x80000000u, 2, {255, 0, 0});
                 },
                 "fill"},
        bad_call{"fill_past_2_25", [](auto &c) { c.fill(0, 0, 65536, 65536, {}); }, "33554432"},
        bad_call{"picture_past_2_25",
                 [](auto &c) {
                     c.paint({65536, 1024, 0, fbcanvas::layout::rgba, opaque.data()});
                 },
                 "33554432"},
        bad_call{"rate_1e_12", [](auto &c) { c.set_rate(1e-12); }, "1 to 1e7"},
        bad_call{"rate_denormal", [](auto &c) { c.set_rate(5e-324); }, "1 to 1e7"},
        bad_call{"rate_nan", [](auto &c) { c.set_rate(std::nan("")); }, "1 to 1e7"},
        bad_call{"rate_past_1e7", [](auto &c) { c.set_rate(2e7); }, "1 to 1e7"},
        bad_call{"refresh_infinite", [](auto &c) { c.set_refresh(INFINITY); }, "refresh"}),
    [](const auto &info) { return std::string(info.param.name); });

// The caller's check stops a long paint between its batches; the canvas is usable after it.
TEST(canvas, an_interrupt_check_stops_a_long_paint) {
    capture_socket s;
    fbcanvas::canvas c = canvas_at(s);
    c.set_rate(1000);
    std::vector<uint8_t> noise(400 * 100 * 3);
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = uint8_t(i * 7919 >> 3);
    const auto start = std::chrono::steady_clock::now();
    c.set_interrupt_check([&] { return std::chrono::steady_clock::now() - start > 100ms; });
    try {
        c.paint({400, 100, 0, fbcanvas::layout::rgb, noise.data()});
        FAIL() << "the paint of about 40 s was not stopped";
    } catch (const fbcanvas::error &e) {
        EXPECT_EQ(e.reason(), fbcanvas::error::kind::interrupted) << e.what();
    }
    const size_t stopped_at = c.summary().datagrams;
    EXPECT_LT(stopped_at, 1000u) << "it went on sending";
    c.set_interrupt_check({});
    c.set_rate(1e6);
    c.paint(one_pixel, 5, 6);
    s.stop();
    ASSERT_EQ(s.datagrams().size(), stopped_at + 1);
    const auto last = records_of(s.datagrams(), stopped_at);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].p.x, 5u);
}

// Once the canvas has refused, every later call says so (not every other one), and the summary
// counts it.
TEST(canvas, every_call_after_a_refusal_throws_refused) {
    fbcanvas::canvas c("127.0.0.1", free_port(SOCK_DGRAM));
    std::string outcomes;
    for (int call = 0; call < 12; ++call) {
        try {
            c.paint(one_pixel);
            outcomes += 's';
        } catch (const fbcanvas::error &e) {
            EXPECT_EQ(e.reason(), fbcanvas::error::kind::refused) << e.what();
            outcomes += 'r';
        }
    }
    const size_t first = outcomes.find('r');
    ASSERT_NE(first, std::string::npos) << outcomes;
    EXPECT_LE(first, 1u) << outcomes;
    EXPECT_EQ(outcomes.substr(first), std::string(outcomes.size() - first, 'r')) << outcomes;
    EXPECT_EQ(c.summary().refused, 1u);
}

// Without a host or a port, FBCANVAS_HOST and FBCANVAS_PORT name them.
TEST(canvas, takes_host_and_port_from_the_environment_where_none_is_given) {
    capture_socket s;
    setenv("FBCANVAS_HOST", "127.0.0.1", 1);
    setenv("FBCANVAS_PORT", s.port().c_str(), 1);
    {
        fbcanvas::canvas both;
        both.paint(one_pixel, 1, 0);
        fbcanvas::canvas port_only("127.0.0.1");
        port_only.paint(one_pixel, 2, 0);
        setenv("FBCANVAS_PORT", "1", 1);
        fbcanvas::canvas neither("127.0.0.1", uint16_t(std::stoi(s.port())));
        neither.paint(one_pixel, 3, 0);
        setenv("FBCANVAS_PORT", "70000", 1);
        try {
            fbcanvas::canvas bad("127.0.0.1");
            ADD_FAILURE() << "FBCANVAS_PORT=70000 taken";
        } catch (const fbcanvas::error &e) {
            EXPECT_EQ(e.reason(), fbcanvas::error::kind::usage);
            EXPECT_NE(std::string(e.what()).find("FBCANVAS_PORT"), std::string::npos) << e.what();
        }
    }
    unsetenv("FBCANVAS_HOST");
    unsetenv("FBCANVAS_PORT");
    s.stop();
    std::vector<unsigned> xs;
    for (const record &r : records_of(s.datagrams()))
        xs.push_back(r.p.x);
    EXPECT_EQ(xs, (std::vector<unsigned>{1, 2, 3}));
}

} // namespace
