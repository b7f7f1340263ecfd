// fbcanvas-send over FFmpeg's libraries, end to end: files that the test makes with the ffmpeg
// command line, played to the server's receive loop on a memory framebuffer, end on the frame
// that the command line decodes on its own; clips keep their own time; inputs that are no
// picture, or too large, are refused with one line and nothing sent.
#include "capture_socket.h"
#include "datagram.h"
#include "gif_writer.h"
#include "loopback_server.h"
#include "picture_files.h"
#include "run_process.h"
#include "test_files.h"
#include "until_exact.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <regex>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

std::string temp_path(const std::string &name) {
    return test_file(name);
}

bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), {});
}

void write_bytes(const std::string &path, const bytes &data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

process_outcome ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {FFMPEG, "-loglevel", "error", "-nostdin", "-y"});
    return run_process(args, "/dev/null", 60000);
}

// The frames the ffmpeg command line decodes from `file`, as RGBA, back to back.
// `before` are input options (such as -noautorotate).
bytes decoded_by_ffmpeg(const std::string &file, std::vector<std::string> before = {}) {
    const std::string raw = file + ".rgba";
    std::vector<std::string> args = std::move(before);
    args.insert(args.end(), {"-i", file});
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgba", raw});
    process_outcome o = ffmpeg(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return read_bytes(raw);
}

// `file`'s pixels as stored, as RGBA, decoded by Pillow (libjpeg-turbo, as viewers decode JPEG).
bytes decoded_by_pillow(const std::string &file) {
    const std::string raw = file + ".pillow.rgba";
    process_outcome o = run_process({"/usr/bin/python3", PILLOW_PICTURES, "stored", file, raw});
    EXPECT_EQ(o.status, 0) << o.err;
    return read_bytes(raw);
}

constexpr unsigned at_x = 8, at_y = 6;

// Runs `args` (with the server's port for PORT) until the screen holds `rgba` (w x h, opaque) at
// (at_x, at_y) on black; the last run's outcome.
process_outcome play_until_shown(const std::vector<std::string> &args, const uint8_t *rgba,
                                 unsigned w, unsigned h) {
    loopback_server server(w + 2 * at_x, h + 2 * at_y);
    std::vector<std::string> run;
    for (const std::string &a : args)
        run.push_back(a == "PORT" ? std::to_string(server.port) : a);
    process_outcome sent;
    auto look = [&]() -> std::optional<comparison> {
        return server.compare_with(rgba, 4, at_x, at_y, w, h);
    };
    resend_outcome outcome =
        send_until_exact([&] { sent = run_process(run, "/dev/null", 60000); }, look, 60s, 100ms, 2);
    EXPECT_TRUE(outcome.exact()) << outcome.describe() << "\n" << sent.err;
    EXPECT_TRUE(server.screen.guards_intact());
    return sent;
}

const std::vector<std::string> send_at = {FBCANVAS_SEND,
                                          "--host",
                                          "127.0.0.1",
                                          "--port",
                                          "PORT",
                                          "--at",
                                          std::to_string(at_x) + "," + std::to_string(at_y)};

// Plays `file` with `options` until the screen holds `rgba`; the sender exits 0.
void expect_screen_ends_on(const std::vector<std::string> &options, const std::string &file,
                           const uint8_t *rgba, unsigned w, unsigned h) {
    std::vector<std::string> args = send_at;
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    process_outcome sent = play_until_shown(args, rgba, w, h);
    EXPECT_EQ(sent.status, 0) << sent.err;
}

// Rows of parameterised tests are named by their `name`.
template <class row>
requires requires(const row &r) {
    r.name;
}
std::ostream &operator<<(std::ostream &out, const row &r) {
    return out << r.name;
}

// ---- lossless files: the screen ends on the frame the command line decodes ----

struct lossless_row {
    const char *name, *extension;
    std::vector<std::string> output; // ffmpeg's output options
    unsigned frames;                 // the file is cut to end on this frame
    bool converted = false;          // YUV frames, which libswscale converts to RGB
};

class lossless_file : public testing::TestWithParam<lossless_row> {};

TEST_P(lossless_file, ends_on_the_frame_the_ffmpeg_command_line_decodes) {
    ASSERT_NE(std::string(FFMPEG), "") << "ffmpeg is not installed (tools/install-deps test)";
    const lossless_row &row = GetParam();
#ifdef FBCANVAS_CROSS_BUILD
    // The reference is the host's ffmpeg, whose libswscale (x86) rounds some YUV conversions one
    // level apart from the target's (arm64 NEON).
    if (row.converted) GTEST_SKIP() << "YUV conversion compared with the host's ffmpeg only";
#endif
    constexpr unsigned w = 64, h = 48;
    const std::string file = temp_path(std::string(row.name) + row.extension);
    std::vector<std::string> make{
        "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-frames:v", std::to_string(row.frames)};
    make.insert(make.end(), row.output.begin(), row.output.end());
    make.push_back(file);
    process_outcome made = ffmpeg(make);
    ASSERT_EQ(made.status, 0) << made.err;
    const bytes frames = decoded_by_ffmpeg(file);
    const size_t frame_bytes = size_t(w) * h * 4;
    ASSERT_EQ(frames.size(), frame_bytes * row.frames) << "the command line's frames";
    expect_screen_ends_on({"--refresh", "0"}, file, frames.data() + frames.size() - frame_bytes, w,
                          h);
}

const lossless_row lossless_rows[] = {
    {"ffv1_first", ".mkv", {"-c:v", "ffv1"}, 1},
    {"ffv1_middle", ".mkv", {"-c:v", "ffv1"}, 6},
    {"ffv1_last", ".mkv", {"-c:v", "ffv1"}, 12},
    {"ffv1_yuv420p", ".mkv", {"-c:v", "ffv1", "-pix_fmt", "yuv420p"}, 6, true},
    {"ffv1_yuv422p10_bt709_limited",
     ".mkv",
     {"-c:v", "ffv1", "-pix_fmt", "yuv422p10le", "-colorspace", "bt709", "-color_range", "tv"},
     6,
     true},
    {"ffv1_yuv444p_full_range",
     ".mkv",
     {"-c:v", "ffv1", "-pix_fmt", "yuv444p", "-color_range", "pc"},
     3,
     true},
    {"png_in_mkv_middle", ".mkv", {"-c:v", "png"}, 6},
    {"png_in_mkv_last", ".mkv", {"-c:v", "png"}, 12},
    {"ffv1_in_nut", ".nut", {"-c:v", "ffv1"}, 6},
    {"apng_first", ".apng", {"-f", "apng"}, 1},
    {"apng_middle", ".apng", {"-f", "apng"}, 6},
    {"apng_last", ".apng", {"-f", "apng"}, 12},
    {"gif_first", ".gif", {"-f", "gif"}, 1},
    {"gif_middle", ".gif", {"-f", "gif"}, 6},
    {"gif_last", ".gif", {"-f", "gif"}, 12},
    {"webp_lossless", ".webp", {"-c:v", "libwebp", "-lossless", "1"}, 1},
    {"png", ".png", {}, 1},
    // JPEG processes libjpeg-turbo does not decode stay FFmpeg's: lossless JPEG and JPEG-LS.
    {"lossless_jpeg", ".jpg", {"-c:v", "ljpeg", "-pix_fmt", "bgr24", "-f", "image2"}, 1},
    {"jpeg_ls", ".jpg", {"-c:v", "jpegls", "-f", "image2"}, 1},
    {"bmp", ".bmp", {}, 1},
    {"tiff", ".tiff", {}, 1},
    {"ppm", ".ppm", {}, 1},
};

INSTANTIATE_TEST_SUITE_P(rows, lossless_file, testing::ValuesIn(lossless_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- 16 bits a sample, reduced alike on every channel ----

struct deep_row {
    const char *name;
    const char *extension;
    std::vector<std::string> encode; // ffmpeg's output options, from a 16-bit RGB PNG
};

class deep_samples : public testing::TestWithParam<deep_row> {};

// Samples over every low byte (0x00FF, 0x807F and the like) in a 16-bit PNG, a 16-bit TIFF and a
// 16-bit video frame: each shown as its high byte, as Chromium and Pillow show 16-bit PNGs, on
// every channel alike.
TEST_P(deep_samples, show_the_high_byte_of_every_sample) {
    const deep_row &row = GetParam();
    constexpr unsigned w = 32, h = 16;
    std::vector<uint16_t> samples;
    bytes expected;
    for (unsigned i = 0; i < w * h; ++i) {
        const uint16_t rgb[3] = {uint16_t(i * 257 + 0x7F), uint16_t(0x00FF + i * 128),
                                 uint16_t(0xFFFF - i * 129)};
        for (uint16_t v : rgb) {
            samples.push_back(v);
            expected.push_back(uint8_t(v >> 8));
        }
        expected.push_back(255);
    }
    const std::string png = temp_path(std::string(row.name) + "_source.png");
    write_bytes(png, picture_files::png16(w, h, 3, samples));
    std::string file = png;
    if (!row.encode.empty()) {
        file = temp_path(std::string(row.name) + row.extension);
        std::vector<std::string> args = {"-i", png};
        args.insert(args.end(), row.encode.begin(), row.encode.end());
        args.push_back(file);
        process_outcome made = ffmpeg(args);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    expect_screen_ends_on({}, file, expected.data(), w, h);
}

const deep_row deep_rows[] = {
    {"png_rgb48", ".png", {}},
    {"tiff_rgb48", ".tiff", {"-pix_fmt", "rgb48le"}},
    {"ffv1_gbrp16_frame", ".mkv", {"-c:v", "ffv1", "-pix_fmt", "gbrp16le"}},
};

INSTANTIATE_TEST_SUITE_P(rows, deep_samples, testing::ValuesIn(deep_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- GIF disposal, as browsers compose it ----

struct disposal_row {
    const char *name;
    unsigned disposal; // of the middle frame
};

class gif_disposal : public testing::TestWithParam<disposal_row> {};

// An opaque first frame with no transparent index, a green rectangle disposed of as the row
// says, then a blue corner; the screen background index is 5, which no frame paints. Browsers
// clear disposal 2 to transparent, which the sender cannot show over pixels it painted: it
// paints them the background colour (never the green of the frame before); disposal 3 restores
// the red beneath.
TEST_P(gif_disposal, composes_as_browsers_do) {
    const disposal_row &row = GetParam();
    constexpr unsigned w = 16, h = 12;
    auto rect = [](unsigned x, unsigned y, unsigned fw, unsigned fh, unsigned disposal,
                   uint8_t index, unsigned transparent) {
        return gif_frame{x,          y, fw, fh, 10, disposal, std::vector<uint8_t>(fw * fh, index),
                         transparent};
    };
    const std::vector<gif_frame> frames = {rect(0, 0, w, h, 1, 1, 256),
                                           rect(4, 4, 6, 4, row.disposal, 2, transparent_index),
                                           rect(0, 0, 2, 2, 1, 3, transparent_index)};
    const std::string file = temp_path(std::string("disposal_") + row.name + ".gif");
    write_bytes(file, gif_file(w, h, frames, 5));
    std::vector<uint8_t> expected(size_t(w) * h * 4);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const bool corner = x < 2 && y < 2;
            const bool middle = x >= 4 && x < 10 && y >= 4 && y < 8;
            const uint8_t index = corner                        ? 3
                                  : middle && row.disposal == 2 ? 5
                                  : middle && row.disposal != 3 ? 2
                                                                : 1;
            std::copy(palette[index].begin(), palette[index].end(), &expected[(y * w + x) * 4]);
            expected[(y * w + x) * 4 + 3] = 255;
        }
    expect_screen_ends_on({"--refresh", "0"}, file, expected.data(), w, h);
}

// Frames with transparent pixels over a black page, the screen background black (index 0):
// after each frame the screen is what a browser composes over a black page, worked out here by
// the browsers' rules (disposal 2 clears the frame's rectangle to transparent, 3 restores what
// was before it), and no pixel of an earlier frame stays.
TEST(gif_disposal_each_frame, is_the_browsers_composition_over_the_page) {
    constexpr unsigned w = 16, h = 12;
    auto part = [](unsigned x, unsigned y, unsigned fw, unsigned fh, unsigned disposal,
                   unsigned seed) {
        gif_frame f{x, y, fw, fh, 10, disposal, std::vector<uint8_t>(size_t(fw) * fh)};
        for (size_t i = 0; i < f.indices.size(); ++i)
            f.indices[i] = i % 5 == 0 ? transparent_index : uint8_t(1 + (i / 3 + seed) % 5);
        return f;
    };
    const std::vector<gif_frame> frames = {part(0, 0, 12, 10, 1, 0), part(3, 2, 10, 8, 2, 1),
                                           part(6, 5, 8, 6, 2, 2), part(1, 1, 5, 4, 3, 3),
                                           part(9, 0, 7, 7, 1, 4)};
    std::vector<uint8_t> composed(size_t(w) * h * 4, 0); // RGBA, transparent
    for (size_t k = 0; k < frames.size(); ++k) {
        const gif_frame &f = frames[k];
        const std::vector<uint8_t> before = composed;
        for (unsigned y = 0; y < f.h; ++y)
            for (unsigned x = 0; x < f.w; ++x) {
                const uint8_t index = f.indices[size_t(y) * f.w + x];
                if (index == f.transparent) continue;
                uint8_t *p = &composed[((size_t(f.y) + y) * w + f.x + x) * 4];
                std::copy(palette[index].begin(), palette[index].end(), p);
                p[3] = 255;
            }
        // Over the black page.
        std::vector<uint8_t> expected = composed;
        for (size_t i = 0; i < expected.size(); i += 4)
            if (expected[i + 3] == 0) expected[i] = expected[i + 1] = expected[i + 2] = 0;
        for (size_t i = 3; i < expected.size(); i += 4)
            expected[i] = 255;
        const std::string file = temp_path("each_frame_" + std::to_string(k + 1) + ".gif");
        write_bytes(file, gif_file(w, h, {frames.begin(), frames.begin() + long(k + 1)}, 0));
        SCOPED_TRACE("after frame " + std::to_string(k + 1));
        expect_screen_ends_on({"--refresh", "0"}, file, expected.data(), w, h);
        if (f.disposal == 2)
            for (unsigned y = 0; y < f.h; ++y)
                for (unsigned x = 0; x < f.w; ++x)
                    std::fill_n(&composed[((size_t(f.y) + y) * w + f.x + x) * 4], 4, 0);
        if (f.disposal == 3) composed = before;
    }
}

const disposal_row disposal_rows[] = {
    {"keep", 1},
    {"to_background", 2},
    {"to_previous", 3},
};

INSTANTIATE_TEST_SUITE_P(rows, gif_disposal, testing::ValuesIn(disposal_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- orientation: upright as viewers show it ----

// A JPEG made by the ffmpeg command line with an EXIF block whose Orientation is `orientation`.
std::string jpeg_with_orientation(const std::string &name, unsigned orientation) {
    const std::string plain = temp_path(name + "_plain.jpg");
    process_outcome made =
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x16", "-frames:v", "1", "-q:v", "2", plain});
    EXPECT_EQ(made.status, 0) << made.err;
    bytes jpeg = read_bytes(plain);
    // APP1: "Exif", a big-endian TIFF header and one IFD entry, Orientation (0x0112) as a SHORT.
    const bytes app1 = {0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0,
                        'M',  'M',  0, 42, 0,   0,   0,   8,   0, 1,
                        0x01, 0x12, 0, 3,  0,   0,   0,   1,   0, uint8_t(orientation),
                        0,    0,    0, 0,  0,   0};
    jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
    const std::string file = temp_path(name + ".jpg");
    write_bytes(file, jpeg);
    return file;
}

struct orientation_row {
    const char *name;
    unsigned orientation;
};

class exif_orientation : public testing::TestWithParam<orientation_row> {};

// The picture as stored (as Pillow, a viewer's decoder, gives its pixels), turned here as a viewer
// shows it: a quarter clockwise for 6, anticlockwise for 8; --no-autorotate shows it as stored.
TEST_P(exif_orientation, shows_the_jpeg_upright) {
    const orientation_row &row = GetParam();
    const std::string file = jpeg_with_orientation(row.name, row.orientation);
    constexpr unsigned w = 32, h = 16;
    const bytes stored = decoded_by_pillow(file);
    ASSERT_EQ(stored.size(), size_t(w) * h * 4);
    bytes upright(stored.size());
    for (unsigned y = 0; y < w; ++y)
        for (unsigned x = 0; x < h; ++x) {
            const unsigned sx = row.orientation == 6 ? y : w - 1 - y;
            const unsigned sy = row.orientation == 6 ? h - 1 - x : x;
            std::copy_n(&stored[(size_t(sy) * w + sx) * 4], 4, &upright[(size_t(y) * h + x) * 4]);
        }
    expect_screen_ends_on({}, file, upright.data(), h, w);
    expect_screen_ends_on({"--no-autorotate"}, file, stored.data(), w, h);
    // On standard input, told apart by the same first bytes and decoded alike.
    std::vector<std::string> piped = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"" + file + "\""};
    piped.insert(piped.end(), send_at.begin(), send_at.end());
    piped.push_back("-");
    const process_outcome sent = play_until_shown(piped, upright.data(), h, w);
    EXPECT_EQ(sent.status, 0) << sent.err;
}

const orientation_row orientation_rows[] = {{"orientation_6", 6}, {"orientation_8", 8}};

INSTANTIATE_TEST_SUITE_P(rows, exif_orientation, testing::ValuesIn(orientation_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// A phone's video: frames stored sideways and a display matrix that turns them a quarter. The
// command line turns them by the same matrix, so its decoding is what upright means.
TEST(display_matrix, turns_a_phone_video_upright) {
    const std::string stored = temp_path("phone_stored.mov"), file = temp_path("phone.mov");
    process_outcome made = ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x16:rate=25", "-frames:v",
                                   "3", "-c:v", "png", stored});
    ASSERT_EQ(made.status, 0) << made.err;
    made = ffmpeg({"-i", stored, "-c", "copy", "-metadata:s:v", "rotate=90", file});
    ASSERT_EQ(made.status, 0) << made.err;
    const bytes frames = decoded_by_ffmpeg(file);
    const size_t frame_bytes = size_t(32) * 16 * 4;
    ASSERT_EQ(frames.size(), frame_bytes * 3);
    expect_screen_ends_on({"--refresh", "0"}, file, frames.data() + 2 * frame_bytes, 16, 32);
}

// ---- a screen cast: Xvfb through x11grab ----

// The root window of an X display as RGB, from `xwd -root` (32 bits a pixel, masks 0xff0000,
// 0xff00, 0xff, in the header's byte order).
bytes xwd_root(const std::string &display, unsigned &w, unsigned &h) {
    const std::string dump = temp_path("root.xwd");
    process_outcome o =
        run_process({"/bin/sh", "-c", "xwd -root -silent -display " + display + " > " + dump});
    EXPECT_EQ(o.status, 0) << o.err;
    const bytes x = read_bytes(dump);
    auto card = [&](size_t i) {
        return uint32_t(x[i * 4]) << 24 | uint32_t(x[i * 4 + 1]) << 16 |
               uint32_t(x[i * 4 + 2]) << 8 | x[i * 4 + 3];
    };
    if (x.size() < 100 || card(11) != 32) return {};
    w = card(4), h = card(5);
    const size_t start = card(0) + size_t(card(19)) * 12, line = card(12);
    const bool lsb_first = card(7) == 0;
    bytes rgb;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned i = 0; i < w; ++i) {
            const uint8_t *p = &x[start + y * line + i * 4];
            const uint32_t v = lsb_first
                                   ? uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24
                                   : uint32_t(p[3]) | p[2] << 8 | p[1] << 16 | uint32_t(p[0]) << 24;
            rgb.insert(rgb.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255});
        }
    return rgb;
}

// A virtual X server, for as long as the test runs.
struct virtual_display {
    std::string name;
    pid_t pid = -1;
    explicit virtual_display(unsigned number) : name(":" + std::to_string(number)) {
        pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1), dup2(null, 2);
            execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-screen", "0", "48x32x24", "-nolisten",
                  "tcp", nullptr);
            _exit(127);
        }
    }
    // Waits until the server takes connections.
    bool ready() {
        for (int i = 0; i < 200; ++i) {
            if (run_process({"/usr/bin/xwd", "-root", "-silent", "-display", name}, "/dev/null")
                    .status == 0)
                return true;
            usleep(50000);
        }
        return false;
    }
    ~virtual_display() {
        if (pid > 0) kill(pid, SIGTERM), waitpid(pid, nullptr, 0);
    }
};

// The cast ends exact on what the X server shows (its root window's pattern; the pointer not
// drawn), and Ctrl-C stops it with the summary and status 130.
TEST(screen_cast, an_xvfb_screen_through_x11grab_is_exact_and_stops_on_ctrl_c) {
    virtual_display display(90 + unsigned(getpid()) % 400);
    ASSERT_TRUE(display.ready()) << "Xvfb did not start (tools/install-deps test)";
    unsigned w = 0, h = 0;
    const bytes root = xwd_root(display.name, w, h);
    ASSERT_EQ(root.size(), size_t(48) * 32 * 4) << "xwd -root";
    loopback_server server(w + 2 * at_x, h + 2 * at_y);
    std::vector<std::string> cast;
    for (const std::string &a : send_at)
        cast.push_back(a == "PORT" ? std::to_string(server.port) : a);
    cast.insert(cast.end(), {"--input-format", "x11grab", "--input-option", "draw_mouse=0",
                             "--input-option", "framerate=20", "--refresh", "0.5", display.name});
    // Ctrl-C once the screen shows the display, however long the sender takes to start.
    auto exact = [&] {
        return server.received > 0 && server.compare_with(root.data(), 4, at_x, at_y, w, h).exact();
    };
    const process_outcome sent = run_process(cast, "/dev/null", 90000, {exact, 0});
    const comparison shown = server.compare_with(root.data(), 4, at_x, at_y, w, h);
    EXPECT_TRUE(shown.exact()) << shown.wrong << " pixels wrong, first " << shown.first;
    EXPECT_TRUE(server.screen.guards_intact());
    EXPECT_EQ(sent.status, 130) << sent.err;
    EXPECT_TRUE(std::regex_search(sent.err, std::regex("\\d+ frames? shown, \\d+ skipped")))
        << sent.err;
}

// ---- timing: frames arrive at their presentation times ----

// A clip of flat frames, each its own colour, with the given presentation times in seconds.
std::string flat_clip(const std::string &name, const std::vector<double> &times) {
    const std::string raw = temp_path(name + ".rgb");
    bytes frames;
    for (size_t i = 0; i < times.size(); ++i) {
        const uint8_t level = uint8_t(20 + i * 10);
        for (int p = 0; p < 16 * 8; ++p)
            frames.insert(frames.end(), {level, uint8_t(255 - level), 0});
    }
    write_bytes(raw, frames);
    std::string pts = "0";
    for (size_t i = times.size(); i-- > 1;)
        pts = "if(eq(N\\," + std::to_string(i) + ")\\," + std::to_string(times[i]) + "\\," + pts +
              ")";
    const std::string file = temp_path(name + ".mkv");
    process_outcome made =
        ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "16x8", "-r", "1000", "-i", raw, "-vf",
                "setpts=(" + pts + ")/TB", "-fps_mode", "passthrough", "-c:v", "ffv1", file});
    EXPECT_EQ(made.status, 0) << made.err;
    return file;
}

// When each frame's first record arrived, by its red level, from the first frame's.
std::map<int, double> arrivals_by_frame(const capture_socket &capture) {
    std::map<int, double> at;
    const auto &datagrams = capture.datagrams();
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const bytes &d = datagrams[i];
        if (d.size() < 2 + record_sizes[d[0]]) continue;
        const int frame = (decode_record(d[0], d.data() + 2).red - 20) / 10;
        const double s =
            std::chrono::duration<double>(capture.arrivals()[i] - capture.arrivals()[0]).count();
        at.emplace(frame, s);
    }
    return at;
}

struct timing_row {
    const char *name;
    std::vector<double> times;
};

class clip_timing : public testing::TestWithParam<timing_row> {};

// Each frame is due at its time: measured from the first frame's arrival (which may itself come
// late, while the first frame is prepared), every frame's lateness is the same to within one
// frame of the 10 fps clip (100 ms), so the clip plays neither faster nor slower than its
// times. A frame the player passes over on a loaded machine sends nothing; the last one always
// arrives.
TEST_P(clip_timing, frames_arrive_at_their_own_times) {
    const timing_row &row = GetParam();
    const std::string file = flat_clip(row.name, row.times);
    capture_socket capture;
    process_outcome o = run_process({FBCANVAS_SEND, "--host", "127.0.0.1", "--port", capture.port(),
                                     "--refresh", "0", "--quiet", file});
    capture.stop();
    ASSERT_EQ(o.status, 0) << o.err;
    const std::map<int, double> at = arrivals_by_frame(capture);
    ASSERT_TRUE(at.count(0) && at.count(int(row.times.size()) - 1)) << "first and last frame";
    double earliest = 1e9, latest = -1e9;
    std::string arrivals;
    for (auto [frame, seconds] : at) {
        const double late = seconds - (row.times[size_t(frame)] - row.times[0]);
        earliest = std::min(earliest, late), latest = std::max(latest, late);
        arrivals += ' ';
        arrivals += std::to_string(frame) + "@" + std::to_string(seconds);
    }
    EXPECT_LE(latest - earliest, 0.1) << "arrivals (frame@seconds):" << arrivals;
}

std::vector<double> steady(unsigned frames, double fps) {
    std::vector<double> t;
    for (unsigned i = 0; i < frames; ++i)
        t.push_back(i / fps);
    return t;
}

const timing_row timing_rows[] = {
    {"two_seconds_at_10_fps", steady(20, 10)},
    {"variable_frame_rate", {0, 0.05, 0.4, 0.45, 1.2, 1.3}},
};

INSTANTIATE_TEST_SUITE_P(rows, clip_timing, testing::ValuesIn(timing_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- limits ----

// 500 frames of 1000x1000 (a small square moving over red: 23 KB) would be 2 GB held whole; decoded
// frame by frame they are a few frames and the libraries, which an address-space limit of 1 GB
// holds (the sender's threads and libraries included).
TEST(limits, a_long_gif_plays_in_a_few_frames_of_memory) {
    const std::string gif = temp_path("long.gif");
    process_outcome made =
        ffmpeg({"-f", "lavfi", "-i",
                "color=c=red:size=1000x1000:rate=100[a];color=c=blue:size=4x4:rate=100[b];"
                "[a][b]overlay=x=n:y=n",
                "-frames:v", "500", "-f", "gif", gif});
    ASSERT_EQ(made.status, 0) << made.err;
#ifdef FBCANVAS_SANITIZED
    GTEST_SKIP() << "a sanitizer build's shadow memory does not fit any address-space limit";
#endif
    capture_socket capture;
    process_outcome o = run_process({"/bin/sh", "-c",
                                     "ulimit -v 1048576 && exec " + std::string(FBCANVAS_SEND) +
                                         " --host 127.0.0.1 --port " + capture.port() +
                                         " --fps 240 --refresh 0 " + gif},
                                    "/dev/null", 120000);
    capture.stop();
    EXPECT_EQ(o.status, 0) << o.err;
    // Every frame decoded: shown, or passed over when late.
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(o.err, counts, std::regex("(\\d+) frames shown, (\\d+) skipped")))
        << o.err;
    EXPECT_EQ(std::stoul(counts[1]) + std::stoul(counts[2]), 500u) << o.err;
}

// A picture just inside the 2^25 pixels (5792 x 5792 = 33,547,264) decodes, though FFmpeg's
// buffers pad its rows past the bound; fitted into 4 x 4, it arrives as 16 white pixels.
class inside_the_limit : public testing::TestWithParam<const char *> {};

TEST_P(inside_the_limit, a_picture_of_5792_squared_is_shown) {
    const std::string file = temp_path(std::string("inside_limit.") + GetParam());
    process_outcome made = ffmpeg({"-f", "lavfi", "-i", "color=c=white:size=5792x5792", "-frames:v",
                                   "1", "-pix_fmt", "rgb24", file});
    ASSERT_EQ(made.status, 0) << made.err;
    capture_socket capture;
    process_outcome o = run_process(
        {FBCANVAS_SEND, "--host", "127.0.0.1", "--port", capture.port(), "--fit", "4x4", file},
        "/dev/null", 120000);
    capture.stop();
    ASSERT_EQ(o.status, 0) << o.err;
    size_t pixels = 0;
    for (const auto &d : capture.datagrams())
        for (size_t at = records_offset; at + record_sizes[d[0]] <= d.size();
             at += record_sizes[d[0]]) {
            const decoded_pixel p = decode_record(d[0], d.data() + at);
            EXPECT_EQ((std::array{p.red, p.green, p.blue}), (std::array<uint8_t, 3>{255, 255, 255}))
                << "at " << p.x << "," << p.y;
            ++pixels;
        }
    EXPECT_EQ(pixels, 16u) << o.err;
}

INSTANTIATE_TEST_SUITE_P(limits, inside_the_limit, testing::Values("png", "tiff"));

// A picture whose colour profile cannot be used is shown untagged (its pixels as they are, as
// browsers show it), with one line saying why, not refused.
struct untagged_row {
    const char *name;
    picture_files::bytes profile;
    const char *why;
};

class untagged_picture : public testing::TestWithParam<untagged_row> {};

TEST_P(untagged_picture, is_shown_as_it_is_with_one_line_saying_why) {
    constexpr unsigned w = 8, h = 4;
    picture_files::bytes rgb(w * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i * 37);
    const std::string file = temp_path(std::string("untagged_") + GetParam().name + ".png");
    write_bytes(file,
                picture_files::png_with_chunk(picture_files::rgb_png(w, h, rgb), "iCCP",
                                              picture_files::iccp_data("x", GetParam().profile)));
    capture_socket capture;
    process_outcome o = run_process(
        {FBCANVAS_SEND, "--host", "127.0.0.1", "--port", capture.port(), "--quiet", file});
    capture.stop();
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err,
              "fbcanvas-send: " + file + ": " + GetParam().why + "; shown untagged, as sRGB\n");
    size_t pixels = 0;
    for (const auto &d : capture.datagrams())
        for (size_t at = records_offset; at + record_sizes[d[0]] <= d.size();
             at += record_sizes[d[0]]) {
            const decoded_pixel p = decode_record(d[0], d.data() + at);
            const uint8_t *want = rgb.data() + (size_t(p.y) * w + p.x) * 3;
            EXPECT_EQ((std::array{p.red, p.green, p.blue}), (std::array{want[0], want[1], want[2]}))
                << "at " << p.x << "," << p.y;
            ++pixels;
        }
    EXPECT_EQ(pixels, size_t(w) * h);
}

INSTANTIATE_TEST_SUITE_P(
    colour, untagged_picture,
    testing::Values(untagged_row{"unreadable", picture_files::bytes(200, 0x33),
                                 "the embedded colour profile cannot be read"},
                    untagged_row{"past_4_mib", picture_files::bytes((4 << 20) + 1, 0),
                                 "its colour profile is larger than the 4 MiB that are read"}),
    [](const auto &info) { return std::string(info.param.name); });

// Memory is bounded in bytes, not only in pixels: a tiny clip of 5760 x 5760 frames in 4:4:4
// with 10-bit samples (190 MiB a frame, with its references far past 1 GiB) is refused before
// its decoder starts, within an address-space limit of 1 GiB, in one line.
TEST(limits, a_clip_whose_frames_take_too_many_bytes_is_refused_within_1_gib) {
    const std::string clip = temp_path("big444.mkv");
    process_outcome made =
        ffmpeg({"-f", "lavfi", "-i", "color=c=gray:size=5760x5760", "-frames:v", "2", "-c:v",
                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p10le", clip});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string limit = "ulimit -v 1048576 && ";
#ifdef FBCANVAS_SANITIZED
    limit = ""; // a sanitizer build's shadow memory does not fit any address-space limit
#endif
    capture_socket capture;
    process_outcome o = run_process({"/bin/sh", "-c",
                                     limit + "exec " + std::string(FBCANVAS_SEND) +
                                         " --host 127.0.0.1 --port " + capture.port() + " " + clip},
                                    "/dev/null", 120000);
    capture.stop();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err, "fbcanvas-send: " + clip +
                         ": decoding its 5760x5760 yuv444p10le frames (190 MiB each, 10 held at "
                         "once) takes more than the 512 MiB it may\n");
    EXPECT_TRUE(capture.datagrams().empty());
}

// ---- inputs that are refused: status 1, one line, nothing sent ----

struct refused_row {
    const char *name;
    std::vector<std::string> args; // FILE stands for the row's file
    std::string file;              // its content
    std::string in;                // standard input ("" : /dev/null)
    const char *message;
    const char *suffix = ""; // of the file's name
};

class refused_input : public testing::TestWithParam<refused_row> {};

TEST_P(refused_input, fails_with_one_line_and_sends_nothing) {
    const refused_row &row = GetParam();
    const std::string file = temp_path(std::string("refused_") + row.name + row.suffix);
    write_bytes(file, bytes(row.file.begin(), row.file.end()));
    capture_socket capture;
    std::vector<std::string> args{FBCANVAS_SEND, "--host", "127.0.0.1", "--port", capture.port()};
    for (const std::string &a : row.args)
        args.push_back(a == "FILE" ? file : a);
    // "MKV" on standard input stands for a Matroska file that the ffmpeg command line makes.
    std::string in = row.in.empty() ? "/dev/null" : row.in;
    if (row.in == "MKV") {
        in = temp_path("refused.mkv");
        process_outcome made =
            ffmpeg({"-f", "lavfi", "-i", "testsrc=size=4x4", "-frames:v", "2", "-c:v", "ffv1", in});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    // "MP4": as the ffmpeg command line writes one by default, its index after its frames; 3 s
    // are more than a pipe's read buffer holds.
    if (row.in == "MP4") {
        in = temp_path("index_at_the_end.mp4");
        process_outcome made = ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t",
                                       "3", "-pix_fmt", "yuv420p", in});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    process_outcome o = run_process(args, in, 30000);
    usleep(100000);
    capture.stop();
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(row.message), std::string::npos)
        << "expected '" << row.message << "' in: " << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(o.err.rfind("fbcanvas-send: ", 0), 0u) << o.err;
    EXPECT_TRUE(capture.datagrams().empty()) << capture.datagrams().size() << " datagrams sent";
}

const refused_row refused_rows[] = {
    {"text_file", {"FILE"}, "Meeting notes\nBring the slides.\n", "", "not an image"},
    {"text_file_named_txt",
     {"FILE"},
     std::string(40 * 20, 'n') + "\nBring the slides.\n",
     "",
     "not an image or video (it reads as text)",
     ".txt"},
    {"text_file_as_text", {"FILE"}, std::string(3000, 'x') + "\n", "", "not an image"},
    {"unknown_input_format", {"--input-format", "nosuchformat", "x"}, "", "", "nosuchformat"},
    {"x11_display_that_is_not_there",
     {"--input-format", "x11grab", ":987"},
     "",
     "",
     "Cannot open display :987"},
    {"huge_declared_ppm",
     {"FILE"},
     "P6\n23000 23000\n255\n" + std::string(100, 'x'),
     "",
     "23000x23000"},
    // 6000 x 6000 is past the 2^25 pixels made in memory; the file of 240 bytes holds one row.
    {"huge_declared_png",
     {"FILE"},
     [] {
         const bytes png = picture_files::rgb_png(6000, 6000, bytes(6000 * 3));
         return std::string(png.begin(), png.end());
     }(),
     "",
     "6000x6000"},
    {"short_ppm", {"FILE"}, "P6\n64 64\n255\n" + std::string(300, 'x'), "", "not an image"},
    // Formats the sender does not read, named by their first bytes with what to do.
    {"pdf_document",
     {"FILE"},
     "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n",
     "",
     "a PDF document, not a picture or video the sender reads: export the page or picture as "
     "PNG or JPEG first"},
    {"zip_archive",
     {"FILE"},
     std::string("PK\x03\x04\x14\0\0\0\0\0", 10) + std::string(40, 'z'),
     "",
     "a ZIP archive (or an office document), not a picture or video the sender reads: unpack it"},
    {"canon_raw_photo",
     {"FILE"},
     std::string("II*\0\x10\0\0\0CR\x02\0", 12) + std::string(60, 'r'),
     "",
     "a Canon raw photo (CR2), not a picture or video the sender reads: develop it"},
    {"zeros_on_standard_input", {"-"}, "", "/dev/zero", "standard input"},
    {"gif_header_then_junk", {"FILE"}, "GIF89a" + std::string(40, 'j'), "", "not an image"},
    {"gif_given_to_raw_video",
     {"--video", "64x48", "FILE"},
     "GIF89a" + std::string(40, 'j'),
     "",
     "starts like a GIF, not raw rgb24 video: drop --video"},
    {"matroska_given_to_raw_video", {"--video", "4x4", "-"}, "", "MKV", "drop --video"},
    {"mp4_with_its_index_at_the_end_through_a_pipe",
     {"-"},
     "",
     "MP4",
     "standard input: an MP4 or MOV video whose index comes after its frames, which a pipe "
     "cannot go back to: give the file's name instead, remux it once with ffmpeg -i IN -c copy "
     "-movflags +faststart OUT.mp4, or pipe NUT (ffmpeg -i IN -c:v rawvideo -f nut -)"},
    {"raw_video_shorter_than_a_frame",
     {"--video", "4x4", "FILE"},
     std::string(10, 'x'),
     "",
     "is that the stream's size?"},
};

// The widest picture FFmpeg decodes in one row (it refuses rows of 2^21 pixels and more),
// fitted to the widest box: the resampling costs a constant times its pixels, so a CPU limit
// far above what that takes only guards against a cost that grows with input times output.
TEST(fit_limits, the_widest_row_fits_into_the_widest_box_within_a_cpu_limit) {
    constexpr uint32_t width = 2000000;
    bytes rgb(size_t(width) * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i * 7 % 251);
    const std::string file = temp_path("widest_row.png");
    write_bytes(file, picture_files::rgb_png(width, 1, rgb));
    capture_socket capture;
    process_outcome o = run_process({"/bin/sh", "-c", "ulimit -t 30 && exec \"$0\" \"$@\"",
                                     FBCANVAS_SEND, "--host", "127.0.0.1", "--port", capture.port(),
                                     "--rate", "1000000", "--fit", "65535x1", file},
                                    "/dev/null", 60000);
    capture.stop();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(" 65535 pixels in "), std::string::npos)
        << "expected all 65535 pixels of the fitted row sent: " << o.err;
}

INSTANTIATE_TEST_SUITE_P(rows, refused_input, testing::ValuesIn(refused_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
