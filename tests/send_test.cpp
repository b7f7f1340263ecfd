// fbcanvas-send end to end, against a UDP socket the test binds on loopback.
#include "datagram.h"
#include "gif_writer.h"
#include "local_ports.h"
#include "loopback_reader.h"
#include "run_process.h"
#include "test_files.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <stb_image_write.h>
#include <sys/socket.h>
#include <thread>

namespace {

using bytes = std::vector<uint8_t>;

struct received_pixel {
    uint8_t red, green, blue, alpha;
    bool operator==(const received_pixel &) const = default;
};

class sender : public testing::Test {
  protected:
    int sock = -1;
    int family = AF_INET;
    std::string port;
    std::vector<bytes> datagrams;
    std::vector<std::chrono::steady_clock::time_point> arrivals; // of each datagram
    std::atomic<size_t> received{0};                             // datagrams, for other threads
    loopback_reader reader;
    std::map<std::pair<unsigned, unsigned>, int> types; // the type each pixel last came in

    void listen_on(int af) {
        family = af;
        const loopback_socket s = bind_loopback(af, SOCK_DGRAM, 8 << 20);
        ASSERT_GE(s.fd, 0) << strerror(errno);
        sock = s.fd;
        port = std::to_string(s.port);
        start_reader();
    }

    void SetUp() override { listen_on(AF_INET); }

    void TearDown() override {
        finish();
        close(sock);
    }

    void start_reader() {
        reader.start(sock, [this](int fd) {
            uint8_t buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0) return;
            datagrams.emplace_back(buffer, buffer + n);
            arrivals.push_back(std::chrono::steady_clock::now());
            ++received;
        });
    }

    // Ctrl-C for a sender: `after_ms` after its first datagram has arrived, however long it takes
    // to start (an emulator on a busy machine may take seconds).
    interrupt_when after_first_datagram(int after_ms) {
        return {[this] { return received > 0; }, after_ms};
    }

    void finish() { reader.stop(); }

    // Forgets what came and listens again, for one more attempt.
    void listen_again() {
        finish();
        datagrams.clear();
        arrivals.clear();
        types.clear();
        start_reader();
    }

    process_outcome send(std::vector<std::string> args, const std::string &in = "/dev/null") {
        args.insert(args.begin(), {FBCANVAS_SEND, "--host", family == AF_INET ? "127.0.0.1" : "::1",
                                   "--port", port});
        process_outcome o = run_process(args, in);
        usleep(100000); // the last datagrams reach the reader
        finish();
        return o;
    }

    // Every record of every datagram, by position; checks that no datagram is too long.
    std::map<std::pair<unsigned, unsigned>, received_pixel> painted(int *type = nullptr) {
        std::map<std::pair<unsigned, unsigned>, received_pixel> pixels;
        for (const bytes &d : datagrams) {
            EXPECT_LE(d.size(), 1152u);
            EXPECT_GE(d.size(), 2u);
            if (d.size() < 2 || d[0] > 5) continue;
            if (type) *type = d[0];
            size_t size = record_sizes[d[0]];
            EXPECT_EQ((d.size() - 2) % size, 0u);
            for (size_t o = 2; o + size <= d.size(); o += size) {
                decoded_pixel p = decode_record(d[0], d.data() + o);
                pixels[{p.x, p.y}] = {p.red, p.green, p.blue, p.alpha};
                types[{p.x, p.y}] = d[0];
            }
        }
        return pixels;
    }
};

// The most compact record type that carries the pixel exactly, by the rule of the sender's
// --type auto, written out here on its own.
int cheapest(unsigned x, unsigned y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    if (x > 4095 || y > 4095) return a == 255 ? 0 : 1;
    if (a == 255) return r % 32 == 0 && g % 32 == 0 && b % 64 == 0 ? 4 : 2;
    bool two_bits = r % 64 == 0 && g % 64 == 0 && b % 64 == 0;
    return two_bits && (a == 64 || a == 128 || a == 192) ? 5 : 3;
}

std::string temp_path(const char *name) {
    return test_file(name);
}

TEST_F(sender, a_png_arrives_complete_with_its_alpha_and_without_transparent_pixels) {
    const int w = 70, h = 45;
    bytes rgba(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &rgba[size_t(y * w + x) * 4];
            p[0] = uint8_t(x * 3), p[1] = uint8_t(y * 5), p[2] = uint8_t(x ^ y);
            p[3] = x % 10 == 0 ? 0 : uint8_t(255 - y);
        }
    const std::string png = temp_path("alpha.png");
    ASSERT_TRUE(stbi_write_png(png.c_str(), w, h, 4, rgba.data(), w * 4));

    process_outcome o = send({"--at", "100,200", "--quiet", png});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");

    auto pixels = painted();
    size_t expected_count = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t *p = &rgba[size_t(y * w + x) * 4];
            auto it = pixels.find({unsigned(100 + x), unsigned(200 + y)});
            if (p[3] == 0) {
                EXPECT_EQ(it, pixels.end()) << "transparent pixel sent at " << x << "," << y;
                continue;
            }
            ++expected_count;
            ASSERT_NE(it, pixels.end()) << "missing " << x << "," << y;
            EXPECT_EQ(it->second, (received_pixel{p[0], p[1], p[2], p[3]}));
            EXPECT_EQ(types[it->first], cheapest(100 + x, 200 + y, p[0], p[1], p[2], p[3]))
                << "type of the pixel at " << x << "," << y;
        }
    EXPECT_EQ(pixels.size(), expected_count);
}

TEST_F(sender, a_ppm_on_standard_input_is_painted_opaque_in_full_datagrams) {
    const std::string ppm = temp_path("card.ppm");
    const int w = 200, h = 10;
    FILE *f = fopen(ppm.c_str(), "wb");
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    for (int i = 0; i < w * h; ++i)
        fputc(i % 251, f), fputc(i % 7, f), fputc(i % 13, f);
    fclose(f);

    process_outcome o = send({"--quiet", "-"}, ppm);
    ASSERT_EQ(o.status, 0) << o.err;
    auto pixels = painted();
    ASSERT_EQ(pixels.size(), size_t(w * h));
    size_t of_type[6] = {};
    for (int i = 0; i < w * h; ++i) {
        const received_pixel want{uint8_t(i % 251), uint8_t(i % 7), uint8_t(i % 13), 255};
        const std::pair<unsigned, unsigned> xy{unsigned(i % w), unsigned(i / w)};
        EXPECT_EQ(pixels[xy], want);
        const int type = cheapest(xy.first, xy.second, want.red, want.green, want.blue, 255);
        EXPECT_EQ(types[xy], type) << "at " << xy.first << "," << xy.second;
        ++of_type[type];
    }
    // Records grouped by type into full datagrams: only the last of each type is short.
    ASSERT_GT(of_type[4], 0u);
    ASSERT_GT(of_type[2], 191u);
    const size_t per[6] = {164, 143, 191, 164, 287, 287};
    size_t expected_datagrams = 0;
    for (int t = 0; t < 6; ++t)
        expected_datagrams += (of_type[t] + per[t] - 1) / per[t];
    ASSERT_EQ(datagrams.size(), expected_datagrams);
    std::map<int, size_t> short_ones;
    for (const bytes &d : datagrams)
        if (d.size() != 2 + per[d[0]] * record_sizes[d[0]]) ++short_ones[d[0]];
    for (auto [type, count] : short_ones)
        EXPECT_EQ(count, 1u) << "short datagrams of type " << type;
}

TEST_F(sender, a_forced_lossy_type_quantises_and_says_so_once) {
    process_outcome o = send({"--quiet", "--type", "4", "--fill", "30x20:89abcd"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("type 4"), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    auto pixels = painted();
    ASSERT_EQ(pixels.size(), 600u);
    for (auto &[xy, p] : pixels)
        EXPECT_EQ(p, (received_pixel{0x80, 0xA0, 0xC0, 255}));
}

TEST_F(sender, a_wide_placement_uses_16_bit_coordinates) {
    process_outcome o = send({"--quiet", "--at", "5000,7", "--fill", "3x2:102030"});
    ASSERT_EQ(o.status, 0) << o.err;
    int type = -1;
    auto pixels = painted(&type);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(pixels.size(), 6u);
    EXPECT_EQ((pixels[{5002, 8}]), (received_pixel{0x10, 0x20, 0x30, 255}));
}

// What the sender says of a still: its summary, counted in words that agree with the numbers,
// and where pixels left out lie. Byte counts from the record sizes: a 2-byte header, then 6
// bytes a pixel for type 2 and 7 for type 3 (164 of them a datagram).
struct said_row {
    const char *name;
    std::vector<std::string> args;
    const char *said;
};

void PrintTo(const said_row &row, std::ostream *os) {
    *os << row.name;
}

class sender_says : public sender, public testing::WithParamInterface<said_row> {};

TEST_P(sender_says, one_line_of_it) {
    process_outcome o = send(GetParam().args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(GetParam().said), std::string::npos)
        << "expected '" << GetParam().said << "', came\n"
        << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    rows, sender_says,
    testing::Values(
        said_row{"one_datagram",
                 {"--fill", "10x10:ffffff80"},
                 "100 pixels in 1 datagram (702 bytes), type 3"},
        said_row{
            "one_pixel", {"--fill", "1x1:ffffff"}, ": 1 pixel in 1 datagram (8 bytes), type 2"},
        said_row{"two_datagrams",
                 {"--fill", "200x1:ffffff80"},
                 "200 pixels in 2 datagrams (1404 bytes), type 3"},
        said_row{"left_of_and_above_the_screen",
                 {"--at", "-100,-100", "--fill", "300x200:ffffff"},
                 "40000 pixels lie left of or above the screen (below coordinate 0) and are not "
                 "sent"},
        said_row{"left_of_the_screen",
                 {"--at", "-1,0", "--fill", "2x1:ffffff"},
                 "1 pixel lies left of the screen (below coordinate 0) and is not sent"},
        said_row{"above_the_screen",
                 {"--at", "0,-2", "--fill", "3x4:ffffff"},
                 "6 pixels lie above the screen (below coordinate 0) and are not sent"},
        said_row{"past_the_reach_of_a_type",
                 {"--type", "2", "--at", "4090,0", "--fill", "10x1:ffffff"},
                 "4 pixels lie past coordinate 4095 and are not sent"},
        said_row{"unfitted_picture_larger_than_a_screen",
                 {"--test-card", "1921x8"},
                 "fbcanvas-send: the picture is 1921x8 and goes as it is, larger than a "
                 "1920x1080 screen: --fit WxH scales it to the screen's size\n"},
        said_row{"on_both_sides",
                 {"--type", "2", "--at", "-1,4095", "--fill", "3x2:ffffff"},
                 "4 pixels lie outside coordinates 0 to 4095 and are not sent"}),
    [](const testing::TestParamInfo<said_row> &info) { return std::string(info.param.name); });

TEST_F(sender, loop_repeats_the_picture_until_interrupted_and_then_exits_0) {
    // SIGINT a second after the first datagram came.
    process_outcome o = run_process({FBCANVAS_SEND, "--host", "127.0.0.1", "--port", port, "--rate",
                                     "500", "--loop", "--fill", "20x20:336699"},
                                    "/dev/null", 60000, after_first_datagram(1000));
    usleep(100000);
    finish();
    EXPECT_EQ(o.status, 0) << o.err;
    // 400 pixels of type 2 are 3 datagrams a pass: a second at 500 a second makes many passes.
    EXPECT_GT(datagrams.size(), 30u);
    EXPECT_NE(o.err.find("passes"), std::string::npos) << o.err;
    auto pixels = painted();
    EXPECT_EQ(pixels.size(), 400u);
}

TEST_F(sender, a_still_cut_short_by_an_interrupt_says_so_and_exits_130) {
    // 400x400 at 100 datagrams a second takes far longer than the half second before SIGINT.
    process_outcome o = run_process({FBCANVAS_SEND, "--host", "127.0.0.1", "--port", port, "--rate",
                                     "100", "--fill", "400x400:336699"},
                                    "/dev/null", 60000, after_first_datagram(500));
    finish();
    EXPECT_EQ(o.status, 130) << o.err;
    EXPECT_NE(o.err.find(" s, interrupted\n"), std::string::npos) << o.err;
}

TEST_F(sender, takes_its_canvas_from_the_environment_unless_the_options_name_one) {
    process_outcome o =
        run_process({"/usr/bin/env", "FBCANVAS_HOST=127.0.0.1", "FBCANVAS_PORT=" + port,
                     FBCANVAS_SEND, "--at", "0,50", "--fill", "30x1:ff0000"});
    EXPECT_EQ(o.status, 0) << o.err;
    // --host and --port win over the environment.
    process_outcome given = run_process({"/usr/bin/env", "FBCANVAS_HOST=no-such-host.invalid",
                                         "FBCANVAS_PORT=1", FBCANVAS_SEND, "--host", "127.0.0.1",
                                         "--port", port, "--fill", "10x20:00ff00"});
    EXPECT_EQ(given.status, 0) << given.err;
    finish();
    EXPECT_EQ(painted().size(), 200u + 30u) << "both pictures should have come to this canvas";
    process_outcome bad = run_process(
        {"/usr/bin/env", "FBCANVAS_PORT=http", FBCANVAS_SEND, "--fill", "10x10:ff0000"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("FBCANVAS_PORT wants a number from 1 to 65535, not 'http'"),
              std::string::npos)
        << bad.err;
}

// A 256x64 PNG whose channels run through every value: red with x, green against it, blue down.
std::string gradient_png(const char *name, uint8_t alpha) {
    const int w = 256, h = 64;
    bytes rgba(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &rgba[size_t(y * w + x) * 4];
            p[0] = uint8_t(x), p[1] = uint8_t(255 - x), p[2] = uint8_t(y * 4), p[3] = alpha;
        }
    const std::string png = temp_path(name);
    EXPECT_TRUE(stbi_write_png(png.c_str(), w, h, 4, rgba.data(), w * 4));
    return png;
}

// Without --dither a forced type 4 is the plain cut to the top bits, laid out by hand here:
// header 4, 0, then per pixel the packed x/y and the 3-3-2 byte, 287 records a datagram.
TEST_F(sender, a_forced_type_4_without_dither_is_the_plain_cut_byte_for_byte) {
    const std::string png = gradient_png("cut.png", 255);
    process_outcome o = send({"--quiet", "--type", "4", png});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<bytes> expected;
    for (unsigned i = 0; i < 256 * 64; ++i) {
        if (i % 287 == 0) expected.push_back({4, 0});
        const unsigned x = i % 256, y = i / 256;
        const uint8_t red = uint8_t(x), green = uint8_t(255 - x), blue = uint8_t(y * 4);
        expected.back().insert(expected.back().end(),
                               {uint8_t(x), uint8_t((x >> 8) << 4 | (y & 0x0F)), uint8_t(y >> 4),
                                uint8_t((red & 0xE0) | (green & 0xE0) >> 3 | blue >> 6)});
    }
    ASSERT_EQ(datagrams.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(datagrams[i], expected[i]) << "datagram " << i;
}

struct dither_row {
    const char *name;
    int type;
    uint8_t alpha;
    int bits[3]; // kept per channel
};

void PrintTo(const dither_row &row, std::ostream *os) {
    *os << row.name;
}

class sender_dither : public sender, public testing::WithParamInterface<dither_row> {};

// Summed over the 8x8 blocks, the dithered block means miss the picture's (as far as the type's
// levels reach) by far less than the plain cut does; the records' alpha is the picture's, cut as
// the type cuts it. The per-block bound is the unit tests' business.
TEST_P(sender_dither, sends_levels_whose_local_mean_stays_true) {
    const dither_row &row = GetParam();
    const std::string png = gradient_png(row.name, row.alpha);
    process_outcome o = send({"--type", std::to_string(row.type), "--dither", png});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("dithered"), std::string::npos) << o.err;
    auto pixels = painted();
    ASSERT_EQ(pixels.size(), 256u * 64);
    double cut_error = 0, dither_error = 0;
    for (unsigned by = 0; by < 64; by += 8)
        for (unsigned bx = 0; bx < 256; bx += 8)
            for (int c = 0; c < 3; ++c) {
                const int mask = 0xFF & ~(0xFF >> row.bits[c]);
                double wanted = 0, cut = 0, got = 0;
                for (unsigned y = by; y < by + 8; ++y)
                    for (unsigned x = bx; x < bx + 8; ++x) {
                        const received_pixel &p = pixels[{x, y}];
                        const int v = c == 0 ? int(x) : c == 1 ? 255 - int(x) : int(y * 4);
                        wanted += std::min(v, mask), cut += v & mask;
                        got += c == 0 ? p.red : c == 1 ? p.green : p.blue;
                        ASSERT_EQ(p.alpha, row.type == 4 ? 255 : row.alpha & 0xC0);
                    }
                cut_error += std::abs(cut - wanted) / 64,
                    dither_error += std::abs(got - wanted) / 64;
            }
    EXPECT_LT(dither_error, cut_error / 10) << "summed over the 8x8 blocks";
}

INSTANTIATE_TEST_SUITE_P(rows, sender_dither,
                         testing::Values(dither_row{"type4", 4, 255, {3, 3, 2}},
                                         dither_row{"type5_alpha128", 5, 128, {2, 2, 2}},
                                         dither_row{"type5_alpha200", 5, 200, {2, 2, 2}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(sender, dither_leaves_exact_pictures_and_exact_types_alone) {
    // 0x20, 0x40, 0x80 is a 3-3-2 colour: type 4 carries it as it is, without a warning.
    process_outcome o = send({"--type", "4", "--dither", "--quiet", "--fill", "9x9:204080"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    for (auto &[xy, p] : painted())
        ASSERT_EQ(p, (received_pixel{0x20, 0x40, 0x80, 255}));
}

TEST_F(sender, dither_with_an_exact_type_changes_nothing) {
    const std::string png = gradient_png("exact.png", 255);
    process_outcome o = send({"--type", "2", "--dither", "--quiet", png});
    ASSERT_EQ(o.status, 0) << o.err;
    auto pixels = painted();
    ASSERT_EQ(pixels.size(), 256u * 64);
    for (auto &[xy, p] : pixels)
        ASSERT_EQ(p, (received_pixel{uint8_t(xy.first), uint8_t(255 - xy.first),
                                     uint8_t(xy.second * 4), 255}));
}

TEST_F(sender, fit_scales_the_picture_into_the_box_at_its_place) {
    // 40x20 into 100x100 is 100x50; a flat colour stays itself to within 1.
    process_outcome o =
        send({"--quiet", "--at", "7,9", "--fit", "100x100", "--fill", "40x20:3366cc"});
    ASSERT_EQ(o.status, 0) << o.err;
    auto pixels = painted();
    ASSERT_EQ(pixels.size(), 100u * 50);
    EXPECT_EQ(pixels.begin()->first, (std::pair<unsigned, unsigned>{7, 9}));
    EXPECT_EQ(pixels.rbegin()->first, (std::pair<unsigned, unsigned>{106, 58}));
    for (auto &[xy, p] : pixels) {
        ASSERT_NEAR(p.red, 0x33, 1);
        ASSERT_NEAR(p.green, 0x66, 1);
        ASSERT_NEAR(p.blue, 0xcc, 1);
        ASSERT_EQ(p.alpha, 255);
    }
}

// Raw rgb24 frames, one after the other, as a file for the sender's standard input.
std::string raw_video(const char *name, const std::vector<bytes> &frames) {
    const std::string path = temp_path(name);
    FILE *f = fopen(path.c_str(), "wb");
    for (const bytes &frame : frames)
        fwrite(frame.data(), 1, frame.size(), f);
    fclose(f);
    return path;
}

bytes flat_frame(unsigned w, unsigned h, std::array<uint8_t, 3> rgb) {
    bytes frame(size_t(w) * h * 3);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = rgb[i % 3];
    return frame;
}

// Every frame of flat colour, scaled from 40x20 into 100x100, arrives whole at 100x50: as many
// records of each frame's colour as the scaled frame has pixels, all inside it. (A frame the
// player skips sends nothing, so skipping on a loaded machine does not matter.)
void expect_scaled_frames(const std::vector<bytes> &datagrams, unsigned at_x, unsigned at_y,
                          std::array<uint8_t, 3> last) {
    std::map<std::array<uint8_t, 3>, size_t> records;
    std::array<uint8_t, 3> final_colour{};
    for (const bytes &d : datagrams) {
        ASSERT_LE(d[0], 5);
        const size_t size = record_sizes[d[0]];
        for (size_t o = 2; o + size <= d.size(); o += size) {
            decoded_pixel p = decode_record(d[0], d.data() + o);
            ASSERT_TRUE(p.x >= at_x && p.x < at_x + 100 && p.y >= at_y && p.y < at_y + 50)
                << "record at " << p.x << "," << p.y;
            ++records[{p.red, p.green, p.blue}];
            if (p.x == at_x + 99 && p.y == at_y + 49) final_colour = {p.red, p.green, p.blue};
        }
    }
    ASSERT_FALSE(records.empty());
    for (auto &[colour, count] : records)
        EXPECT_EQ(count, 5000u) << "records of " << int(colour[0]) << "," << int(colour[1]) << ","
                                << int(colour[2]);
    EXPECT_EQ(final_colour, last);
}

TEST_F(sender, fit_scales_every_frame_of_a_video) {
    const std::string video =
        raw_video("fit.rgb", {flat_frame(40, 20, {255, 0, 0}), flat_frame(40, 20, {0, 255, 0}),
                              flat_frame(40, 20, {0, 0, 255})});
    process_outcome o = send({"--quiet", "--at", "3,4", "--fit", "100x100", "--fps", "20",
                              "--refresh", "0", "--video", "40x20"},
                             video);
    ASSERT_EQ(o.status, 0) << o.err;
    expect_scaled_frames(datagrams, 3, 4, {0, 0, 255});
}

TEST_F(sender, fit_scales_every_frame_of_an_animated_gif) {
    const std::string video =
        raw_video("fit-gif.rgb", {flat_frame(40, 20, {255, 0, 0}), flat_frame(40, 20, {0, 255, 0}),
                                  flat_frame(40, 20, {0, 0, 255})});
    const std::string gif = temp_path("fit.gif");
    process_outcome made =
        run_process({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                     "rgb24", "-s", "40x20", "-r", "10", "-i", video, "-f", "gif", gif});
    ASSERT_EQ(made.status, 0) << made.err;
    process_outcome o = send({"--quiet", "--at", "3,4", "--fit", "100x100", "--refresh", "0", gif});
    ASSERT_EQ(o.status, 0) << o.err;
    // The GIF encoder may store later frames as changed areas over the first, and it dithers to
    // its palette: so here every record lies in the scaled frame, which ends blue throughout.
    auto pixels = painted();
    ASSERT_EQ(pixels.size(), 5000u);
    EXPECT_EQ(pixels.begin()->first, (std::pair<unsigned, unsigned>{3, 4}));
    EXPECT_EQ(pixels.rbegin()->first, (std::pair<unsigned, unsigned>{102, 53}));
    for (auto &[xy, p] : pixels)
        ASSERT_TRUE(p.red < 64 && p.green < 64 && p.blue > 192 && p.alpha == 255)
            << "at " << xy.first << "," << xy.second << ": " << int(p.red) << "," << int(p.green)
            << "," << int(p.blue) << "," << int(p.alpha);
}

// With --dither a moving picture gets a dither that depends only on each pixel's colour and
// place: a second frame that differs from the first in a 10x10 box sends at most that box.
TEST_F(sender, dithered_frames_send_only_what_moved) {
    const unsigned w = 128, h = 32;
    bytes first(size_t(w) * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            uint8_t *p = &first[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x * 2), p[1] = uint8_t(255 - x * 2), p[2] = uint8_t(y * 8);
        }
    bytes second = first;
    for (unsigned y = 10; y < 20; ++y)
        for (unsigned x = 50; x < 60; ++x)
            second[(size_t(y) * w + x) * 3] ^= 0x80;
    const std::string video = raw_video("dither.rgb", {first, second});
    process_outcome o = send(
        {"--type", "4", "--dither", "--fps", "10", "--refresh", "0", "--video", "128x32"}, video);
    ASSERT_EQ(o.status, 0) << o.err;
    size_t records = 0, outside_box = 0;
    std::map<std::pair<unsigned, unsigned>, int> seen;
    for (const bytes &d : datagrams) {
        ASSERT_EQ(d[0], 4);
        for (size_t o = 2; o + 4 <= d.size(); o += 4) {
            decoded_pixel p = decode_record(4, d.data() + o);
            if (seen[{p.x, p.y}]++ > 0)
                outside_box += !(p.x >= 50 && p.x < 60 && p.y >= 10 && p.y < 20);
            ++records;
        }
    }
    EXPECT_EQ(seen.size(), size_t(w) * h) << "the first frame whole";
    EXPECT_LE(records, size_t(w) * h + 100);
    EXPECT_EQ(outside_box, 0u) << "pixels of the second frame outside the box that changed";
    // The first frame is dithered, not cut: the red of the first 32 columns runs from 0 to 62,
    // a mean of 31 over the top 8 rows, which the cut to 3 bits would bring to 16.
    auto pixels = painted();
    double red = 0;
    for (unsigned y = 0; y < 8; ++y)
        for (unsigned x = 0; x < 32; ++x)
            red += pixels[{x, y}].red;
    EXPECT_NEAR(red / 256, 31, 2);
}

class sender_v6 : public sender {
    void SetUp() override { listen_on(AF_INET6); }
};

TEST_F(sender_v6, an_ipv6_host_is_reached) {
    process_outcome o = send({"--quiet", "--test-card", "16x8"});
    ASSERT_EQ(o.status, 0) << o.err;
    auto pixels = painted();
    ASSERT_EQ(pixels.size(), 128u);
    // The card's bars, by hand: bar i covers x from 2i to 2i+1; the ramp is in rows 6 and 7.
    EXPECT_EQ((pixels[{0, 0}]), (received_pixel{255, 255, 255, 255}));
    EXPECT_EQ((pixels[{3, 5}]), (received_pixel{255, 255, 0, 255}));
    EXPECT_EQ((pixels[{12, 0}]), (received_pixel{0, 0, 255, 255}));
    EXPECT_EQ((pixels[{15, 7}]), (received_pixel{255, 255, 255, 255}));
    EXPECT_EQ((pixels[{5, 6}]), (received_pixel{85, 85, 85, 255}));
}

struct failure_row {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *message;
    bool terminal = false; // standard input a terminal (a pseudo-terminal of the test's)
};

void PrintTo(const failure_row &row, std::ostream *os) {
    *os << row.name;
}

const failure_row failure_rows[] = {
    {"missing_image", {"/nonexistent/picture.png"}, 1, "cannot open /nonexistent/picture.png"},
    {"undecodable_image", {"/proc/self/cmdline"}, 1, "not an image that can be decoded"},
    {"no_source", {}, 2, "exactly one of"},
    {"two_sources", {"--fill", "1x1:000000", "x.png"}, 2, "exactly one of"},
    {"bad_type", {"--type", "6", "--fill", "1x1:000000"}, 2, "--type"},
    {"bad_rate", {"--rate", "fast", "--fill", "1x1:000000"}, 2, "--rate"},
    {"bad_port", {"--port", "70000", "--fill", "1x1:000000"}, 2, "--port"},
    {"bad_fill", {"--fill", "1x1:00000g"}, 2, "--fill"},
    {"fill_too_large", {"--fill", "65536x65536:000000"}, 2, "at most"},
    {"test_card_without_size", {"--test-card", "640"}, 2, "--test-card"},
    {"bad_at", {"--at", "1;2", "--fill", "1x1:000000"}, 2, "--at"},
    {"unknown_option", {"--no-such-option", "red"}, 2, "unknown option"},
    {"wholly_off_16_bit", {"--at", "-20,-20", "--fill", "10x10:ffffff"}, 1, "wholly outside"},
    {"wholly_off_12_bit",
     {"--type", "2", "--at", "4096,0", "--fill", "10x10:ffffff"},
     1,
     "wholly outside"},
    {"all_transparent", {"--fill", "4x4:ffffff00"}, 1, "fully transparent"},
    {"fit_zero_width", {"--fit", "0x10", "--fill", "1x1:000000"}, 2, "--fit"},
    {"fit_zero_height", {"--fit", "10x0", "--fill", "1x1:000000"}, 2, "--fit"},
    {"fit_one_number", {"--fit", "8", "--fill", "1x1:000000"}, 2, "--fit"},
    {"fit_width_above_65535", {"--fit", "65536x10", "--fill", "1x1:000000"}, 2, "--fit"},
    {"fit_height_above_65535", {"--fit", "10x65536", "--fill", "1x1:000000"}, 2, "--fit"},
    {"fit_negative", {"--fit", "-5x10", "--fill", "1x1:000000"}, 2, "--fit"},
    {"fit_without_size", {"--fill", "1x1:000000", "--fit"}, 2, "missing value"},
    {"fit_too_large_in_memory", {"--fit", "65535x65535", "--fill", "1x1:000000"}, 2, "at most"},
    {"standard_input_a_terminal",
     {"-"},
     2,
     "standard input is a terminal, and a picture or video is read from it: pipe one in (cat "
     "picture.png | fbcanvas-send -) or name the FILE",
     true},
    {"raw_video_from_a_terminal", {"--video", "4x4"}, 2, "standard input is a terminal", true},
};

class sender_failure : public sender, public testing::WithParamInterface<failure_row> {};

TEST_P(sender_failure, exits_non_zero_with_a_message_and_sends_nothing) {
    const failure_row &row = GetParam();
    std::string in = "/dev/null";
    int terminal = -1;
    if (row.terminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0) << strerror(errno);
        ASSERT_EQ(grantpt(terminal), 0);
        ASSERT_EQ(unlockpt(terminal), 0);
        in = ptsname(terminal);
    }
    process_outcome o = send(row.args, in);
    if (terminal >= 0) close(terminal);
    EXPECT_EQ(o.status, row.status);
    EXPECT_NE(o.err.find(row.message), std::string::npos) << o.err;
    EXPECT_TRUE(datagrams.empty());
}

INSTANTIATE_TEST_SUITE_P(rows, sender_failure, testing::ValuesIn(failure_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// The note on a large unscaled picture is for pictures that no usual screen shows whole.
TEST_F(sender, a_fitted_picture_or_one_of_a_screen_s_size_goes_without_a_note) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--test-card", "1920x1080"},
          {"--fit", "640x360", "--test-card", "2000x1125"}}) {
        process_outcome o = send(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err.find("goes as it is"), std::string::npos) << args.back() << ": " << o.err;
        listen_again();
    }
}

TEST_F(sender, h_is_help) {
    process_outcome o = send({"-h"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind("usage: fbcanvas-send ", 0), 0u) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(datagrams.empty());
}

// ---- moving pictures ----

using rgb = std::array<uint8_t, 3>;
using clip_colour = std::function<rgb(unsigned frame, unsigned x, unsigned y)>;

// Raw rgb24 frames back to back, as ffmpeg's rawvideo output lays them out.
bytes raw_clip(unsigned w, unsigned h, unsigned frames, const clip_colour &colour) {
    bytes clip;
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                rgb c = colour(f, x, y);
                clip.insert(clip.end(), c.begin(), c.end());
            }
    return clip;
}

void write_file(const std::string &path, const bytes &content) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// "N frames shown, M skipped" from the summary line.
std::pair<long, long> frames_in_summary(const std::string &err) {
    long shown = -1, skipped = -1;
    size_t at = err.find(" frames shown, ");
    if (at == std::string::npos) return {shown, skipped};
    size_t begin = err.rfind(' ', at - 1) + 1;
    shown = std::stol(err.substr(begin, at - begin));
    skipped = std::stol(err.substr(at + 15));
    return {shown, skipped};
}

// A square of 6 x 6 that moves right two pixels a frame over a fixed gradient.
rgb moving_square(unsigned f, unsigned x, unsigned y) {
    if (x >= 2 * f && x < 2 * f + 6 && y >= 10 && y < 16) return {255, uint8_t(f * 20), 0};
    return {uint8_t(x * 6), uint8_t(y * 8), 0x55};
}

// Wrong pixels of the last-painted screen against frame `f` of a clip: how many, and the first.
std::string mismatches(const std::map<std::pair<unsigned, unsigned>, received_pixel> &pixels,
                       unsigned w, unsigned h, unsigned f, const clip_colour &colour) {
    size_t wrong = 0;
    std::string first;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            rgb c = colour(f, x, y);
            auto it = pixels.find({x, y});
            if (it != pixels.end() && it->second == received_pixel{c[0], c[1], c[2], 255}) continue;
            if (wrong++ == 0) first = std::to_string(x) + "," + std::to_string(y);
        }
    return wrong == 0 ? "" : std::to_string(wrong) + " pixels wrong, the first at " + first;
}

TEST_F(sender, a_video_file_ends_exactly_on_its_last_frame_sending_only_what_changed) {
    const unsigned w = 40, h = 30, frames = 12;
    const std::string path = temp_path("square.rgb");
    write_file(path, raw_clip(w, h, frames, moving_square));
    process_outcome o;
    std::string wrong;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) listen_again();
        o = send({"--fps", "100", "--video", "40x30", path});
        ASSERT_EQ(o.status, 0) << o.err;
        wrong = mismatches(painted(), w, h, frames - 1, moving_square);
        if (wrong.empty()) break;
    }
    EXPECT_EQ(wrong, "") << o.err;
    auto [shown, skipped] = frames_in_summary(o.err);
    EXPECT_EQ(shown + skipped, long(frames)) << o.err;
    // The first frame whole, then each shown frame only the pixels the square left or entered.
    size_t records = 0;
    for (const bytes &d : datagrams)
        records += (d.size() - 2) / record_sizes[d[0]];
    EXPECT_LE(records, w * h + size_t(shown - 1) * 2 * 36) << o.err;
}

TEST_F(sender, a_stream_cut_short_plays_its_whole_frames_and_names_the_bytes_dropped) {
    const unsigned w = 4, h = 4;
    auto colour = [](unsigned f, unsigned x, unsigned y) {
        return rgb{uint8_t(f * 40), uint8_t(x * 50), uint8_t(y * 60)};
    };
    bytes clip = raw_clip(w, h, 3, colour);
    clip.insert(clip.end(), {1, 2, 3, 4, 5});
    const std::string path = temp_path("cut.rgb");
    write_file(path, clip);
    process_outcome o = send({"--fps", "50", "--video", "4x4", "-"}, path);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("5 bytes"), std::string::npos) << o.err;
    EXPECT_EQ(mismatches(painted(), w, h, 2, colour), "") << o.err;
}

TEST_F(sender, a_forced_lossy_type_plays_quantised_and_leaves_out_what_decodes_the_same) {
    // The second frame differs from the first only in bits that type 4 drops.
    const std::string path = temp_path("lossy.rgb");
    write_file(path, raw_clip(4, 4, 2, [](unsigned f, unsigned x, unsigned) {
                   return rgb{uint8_t(0x81 + f * 0x1E), uint8_t(0x41 + f * 6), uint8_t(x * 0x40)};
               }));
    process_outcome o = send({"--quiet", "--type", "4", "--fps", "50", "--video", "4x4", path});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("type 4 cannot carry"), std::string::npos) << o.err;
    size_t records = 0;
    for (const bytes &d : datagrams) {
        EXPECT_EQ(d[0], 4);
        records += (d.size() - 2) / record_sizes[d[0]];
    }
    EXPECT_EQ(records, 16u) << "only the first frame goes out";
    auto pixels = painted();
    ASSERT_EQ(pixels.size(), 16u);
    for (auto &[xy, p] : pixels)
        EXPECT_EQ(p, (received_pixel{0x80, 0x40, uint8_t(xy.first * 0x40), 255}));
}

TEST_F(sender, on_a_terminal_a_live_line_shows_frame_rate_skips_and_datagram_rate) {
    const std::string path = temp_path("live.rgb");
    write_file(path, raw_clip(8, 8, 12, [](unsigned f, unsigned x, unsigned y) {
                   return rgb{uint8_t(f * 20), uint8_t(x), uint8_t(y)};
               }));
    // script(1) gives the sender a terminal as its standard error.
    const std::string command = std::string(FBCANVAS_SEND) + " --host 127.0.0.1 --port " + port +
                                " --fps 10 --video 8x8 " + path;
    process_outcome o = run_process({"/usr/bin/script", "-qec", command, "/dev/null"});
    usleep(100000);
    finish();
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("\rframe "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" frames/s, "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" skipped, "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" datagrams/s"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(" frames shown, "), std::string::npos) << o.out;
}

struct refresh_row {
    const char *name;
    std::vector<std::string> args;
    unsigned sends; // of each pixel
};

void PrintTo(const refresh_row &row, std::ostream *os) {
    *os << row.name;
}

const refresh_row refresh_rows[] = {
    {"default_every_2_s", {}, 2},
    {"every_second", {"--refresh", "1"}, 3},
    {"never", {"--refresh", "0"}, 1},
};

class sender_refresh : public sender, public testing::WithParamInterface<refresh_row> {};

TEST_P(sender_refresh, a_still_clip_of_3_s_sends_each_pixel_once_per_refresh_and_at_the_start) {
    const refresh_row &row = GetParam();
    const std::string path = temp_path((std::string("still_") + row.name + ".rgb").c_str());
    write_file(path, raw_clip(10, 10, 30, [](unsigned, unsigned x, unsigned y) {
                   return rgb{uint8_t(x), uint8_t(y), 7};
               }));
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--fps", "10", "--video", "10x10", path});
    process_outcome o = send(args);
    ASSERT_EQ(o.status, 0) << o.err;
    std::map<std::pair<unsigned, unsigned>, unsigned> sends;
    for (const bytes &d : datagrams)
        for (size_t at = 2; at + record_sizes[d[0]] <= d.size(); at += record_sizes[d[0]]) {
            decoded_pixel p = decode_record(d[0], d.data() + at);
            ++sends[{p.x, p.y}];
        }
    ASSERT_EQ(sends.size(), 100u) << o.err;
    for (auto [xy, n] : sends)
        ASSERT_EQ(n, row.sends) << "sends of the pixel at " << xy.first << "," << xy.second;
}

INSTANTIATE_TEST_SUITE_P(rows, sender_refresh, testing::ValuesIn(refresh_rows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(sender, an_interrupt_stops_a_looping_video_with_the_summary_and_status_130) {
    const std::string path = temp_path("loop.rgb");
    write_file(path, raw_clip(8, 8, 5, [](unsigned f, unsigned x, unsigned y) {
                   return rgb{uint8_t(f * 50), uint8_t(x), uint8_t(y)};
               }));
    process_outcome o = run_process({FBCANVAS_SEND, "--host", "127.0.0.1", "--port", port, "--fps",
                                     "50", "--loop", "--video", "8x8", path},
                                    "/dev/null", 60000, after_first_datagram(1000));
    usleep(100000);
    finish();
    EXPECT_EQ(o.status, 130) << o.err;
    auto [shown, skipped] = frames_in_summary(o.err);
    EXPECT_GT(shown, 10) << "a second at 50 frames a second plays the 5 frames many times\n"
                         << o.err;
    EXPECT_FALSE(datagrams.empty());
}

// ---- an animated GIF, written here byte by byte ----

TEST_F(sender, an_animated_gif_shows_each_frame_exactly_in_order_at_its_delay) {
    const unsigned w = 32, h = 24;
    auto rect = [](unsigned x, unsigned y, unsigned fw, unsigned fh, unsigned delay,
                   unsigned disposal, const std::function<uint8_t(unsigned, unsigned)> &index) {
        gif_frame f{x, y, fw, fh, delay, disposal, {}};
        for (unsigned j = 0; j < fh; ++j)
            for (unsigned i = 0; i < fw; ++i)
                f.indices.push_back(index(i, j));
        return f;
    };
    const std::vector<gif_frame> frames = {
        // The top two thirds; the rest of the canvas stays transparent.
        rect(0, 0, 32, 16, 30, 1, [](unsigned i, unsigned j) { return uint8_t((i / 4 + j) % 7); }),
        // Over it, with holes: a stored delay of 0, shown for 100 ms.
        rect(4, 4, 8, 8, 0, 1,
             [](unsigned i, unsigned j) { return uint8_t((i + j) % 3 ? 4 : transparent_index); }),
        // In the transparent part, then disposed of back to transparent.
        rect(20, 16, 8, 8, 15, 2, [](unsigned i, unsigned) { return uint8_t(1 + i % 3); }),
        rect(0, 10, 32, 4, 20, 1, [](unsigned i, unsigned) { return uint8_t(5 + i % 2); }),
    };
    const double starts[] = {0, 0.3, 0.4, 0.55}, length = 0.75;

    // What each frame leaves on the screen, by the GIF rules: a frame's opaque pixels replace
    // the canvas; disposal 2 clears the frame's rectangle to transparent before the next one;
    // transparent canvas pixels are not sent, so the screen keeps what it showed.
    std::vector<std::map<std::pair<unsigned, unsigned>, received_pixel>> screens;
    std::vector<int> canvas(w * h, -1), screen_index(w * h, -1);
    for (const gif_frame &f : frames) {
        for (unsigned j = 0; j < f.h; ++j)
            for (unsigned i = 0; i < f.w; ++i)
                if (uint8_t c = f.indices[j * f.w + i]; c != transparent_index)
                    canvas[(f.y + j) * w + f.x + i] = c;
        std::map<std::pair<unsigned, unsigned>, received_pixel> screen =
            screens.empty() ? std::map<std::pair<unsigned, unsigned>, received_pixel>{}
                            : screens.back();
        for (unsigned p = 0; p < w * h; ++p)
            if (canvas[p] >= 0) {
                const rgb &c = palette[canvas[p]];
                screen[{p % w, p / w}] = {c[0], c[1], c[2], 255};
            }
        screens.push_back(screen);
        if (f.disposal == 2)
            for (unsigned j = 0; j < f.h; ++j)
                for (unsigned i = 0; i < f.w; ++i)
                    canvas[(f.y + j) * w + f.x + i] = -1;
    }

    const std::string path = temp_path("clip.gif");
    write_file(path, gif_file(w, h, frames));
    std::string problem;
    process_outcome o;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) listen_again();
        o = send({path});
        ASSERT_EQ(o.status, 0) << o.err;
        problem.clear();
        // Walk the datagrams in order: the screen must pass through each frame's picture, and
        // the datagrams after it (the next frame's) must not come before that frame's delay.
        std::map<std::pair<unsigned, unsigned>, received_pixel> seen;
        size_t next = 0;
        std::vector<std::chrono::steady_clock::time_point> began;
        for (size_t i = 0; i <= datagrams.size() && problem.empty(); ++i) {
            while (next < screens.size() && seen == screens[next]) {
                ++next;
                if (i < datagrams.size()) began.push_back(arrivals[i]);
            }
            if (i == datagrams.size()) break;
            const bytes &d = datagrams[i];
            for (size_t at = 2; at + record_sizes[d[0]] <= d.size(); at += record_sizes[d[0]]) {
                decoded_pixel p = decode_record(d[0], d.data() + at);
                seen[{p.x, p.y}] = {p.red, p.green, p.blue, p.alpha};
            }
        }
        if (next < screens.size()) {
            problem = "the screen never showed frame " + std::to_string(next);
            continue;
        }
        // began[k] is when frame k+1 started arriving, measured from frame 0's first datagram.
        // Frame 0 itself may come late (a slow start under an emulator), which makes the others
        // seem early by as much: each frame's lateness against its time is judged beside frame
        // 0's (0), and they may spread by less than the shortest delay (100 ms) that a wrong
        // schedule would shift a frame by.
        double earliest = 0, latest = 0;
        std::string arrived;
        for (size_t k = 0; k + 1 < screens.size() && k < began.size(); ++k) {
            const double at = std::chrono::duration<double>(began[k] - arrivals[0]).count();
            const double late = at - starts[k + 1];
            earliest = std::min(earliest, late), latest = std::max(latest, late);
            arrived += "frame " + std::to_string(k + 1) + " came at " + std::to_string(at) +
                       " s, due " + std::to_string(starts[k + 1]) + " s; ";
        }
        if (latest - earliest > 0.09 || latest > 0.25) problem = arrived;
        if (problem.empty()) break;
    }
    EXPECT_EQ(problem, "") << o.err;
    EXPECT_EQ(frames_in_summary(o.err), (std::pair<long, long>{4, 0})) << o.err;
    // The last frame is held for its delay before the sender ends.
    size_t seconds_at = o.err.find(" s; ");
    ASSERT_NE(seconds_at, std::string::npos) << o.err;
    EXPECT_GE(std::stod(o.err.substr(o.err.rfind(' ', seconds_at - 1) + 1)), length - 0.01)
        << o.err;
}

// ---- moving pictures: bad input ----

struct video_failure_row {
    const char *name;
    std::vector<std::string> args; // "FILE" stands for a file holding `content`
    std::string content;
    int status;
    const char *message;
};

void PrintTo(const video_failure_row &row, std::ostream *os) {
    *os << row.name;
}

const std::string whole_frame(48, '\x40'); // one frame of 4x4

const video_failure_row video_failure_rows[] = {
    {"size_0x0", {"--video", "0x0", "FILE"}, whole_frame, 2, "--video wants WxH"},
    {"size_4x0", {"--video", "4x0", "FILE"}, whole_frame, 2, "--video wants WxH"},
    {"size_without_x", {"--video", "44", "FILE"}, whole_frame, 2, "--video wants WxH"},
    {"fps_0", {"--fps", "0", "--video", "4x4", "FILE"}, whole_frame, 2, "--fps"},
    {"fps_241", {"--fps", "241", "--video", "4x4", "FILE"}, whole_frame, 2, "--fps"},
    {"fps_1000", {"--fps", "1000", "--video", "4x4", "FILE"}, whole_frame, 2, "--fps"},
    {"fps_abc", {"--fps", "abc", "--video", "4x4", "FILE"}, whole_frame, 2, "--fps"},
    {"refresh_minus_1", {"--refresh", "-1", "--video", "4x4", "FILE"}, whole_frame, 2, "--refresh"},
    {"loop_with_standard_input", {"--loop", "--video", "4x4"}, whole_frame, 2, "--loop"},
    {"loop_with_dash", {"--loop", "--video", "4x4", "-"}, whole_frame, 2, "--loop"},
    {"video_and_image", {"--video", "4x4", "FILE", "x.png"}, whole_frame, 2, "--video plays one"},
    {"video_and_fill", {"--video", "4x4", "--fill", "1x1:000000"}, "", 2, "--video plays one"},
    {"video_and_test_card", {"--video", "4x4", "--test-card", "4x4"}, "", 2, "--video plays one"},
    {"missing_video", {"--video", "4x4", "/nonexistent/clip.rgb"}, "", 1, "cannot open"},
    {"unreadable_video", {"--video", "4x4", "/"}, "", 1, "cannot read /"},
    {"empty_stream", {"--video", "4x4", "FILE"}, "", 1, "0 of 48 bytes"},
    {"one_byte_short", {"--video", "4x4", "FILE"}, std::string(47, 'a'), 1, "47 of 48 bytes"},
    {"missing_gif", {"/nonexistent/clip.gif"}, "", 1, "cannot open"},
    {"gif_header_then_junk", {"FILE"}, "GIF89a" + std::string(40, 'j'), 1, "not an image"},
    {"no_image_at_all", {"FILE"}, "hello, this is text\n", 1, "not an image"},
};

class sender_video_failure : public sender,
                             public testing::WithParamInterface<video_failure_row> {};

TEST_P(sender_video_failure, exits_with_a_message_naming_the_problem_and_sends_nothing) {
    const video_failure_row &row = GetParam();
    const std::string path = temp_path((std::string("bad_") + row.name).c_str());
    write_file(path, bytes(row.content.begin(), row.content.end()));
    std::vector<std::string> args;
    for (const std::string &a : row.args)
        args.push_back(a == "FILE" ? path : a);
    // Standard input holds the content too, for the rows that read it.
    process_outcome o = send(args, path);
    EXPECT_EQ(o.status, row.status) << o.err;
    EXPECT_NE(o.err.find(row.message), std::string::npos) << o.err;
    EXPECT_TRUE(datagrams.empty()) << datagrams.size() << " datagrams sent";
}

INSTANTIATE_TEST_SUITE_P(rows, sender_video_failure, testing::ValuesIn(video_failure_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
