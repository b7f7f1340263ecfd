// Animated WebP as a clip: files made by img2webp from frames the test drew come back frame by
// frame as drawn (composed on the canvas, alpha kept), each due after its stored duration or
// after 1/fps, played again with loop, the last held; what is not an animated WebP, or claims a
// canvas beyond the bound, is refused before anything is decoded.
#include "colour_maths.h"
#include "run_process.h"
#include "test_files.h"
#include "test_pictures.h"
#include "webp_animation.h"
#include "wire_limits.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace {

using namespace std::chrono_literals;

// drawn_frames changes pixels up to x 35 and y 25 at fixed coordinates, so the picture has to stay
// at least 36 by 26.
constexpr unsigned width = 40, height = 30;
// Long enough that no frame falls due while the test reads them one after another.
const std::vector<int> durations_ms = {1000, 2000, 3000};

// Three frames: opaque; another picture with a transparent hole; the second again with only a
// rectangle changed, half transparent, so that the file stores it as a part to compose on the
// canvas.
std::vector<drawn_picture> drawn_frames() {
    std::vector<drawn_picture> frames = {gradient_picture(width, height, 0),
                                         gradient_picture(width, height, 1)};
    // The hole goes in before the second frame is copied to make the third, so the third inherits
    // it.
    set_alpha(frames[1], 10, 5, 12, 9, 0);
    frames.push_back(frames[1]);
    const drawn_picture other = gradient_picture(width, height, 2);
    for (unsigned y = 14; y < 26; ++y)
        for (unsigned x = 20; x < 36; ++x) {
            // The three colour bytes come from the other picture and the alpha byte is set apart,
            // so a decoder that blends the rectangle instead of storing it shows up as wrong
            // colours.
            std::copy(other.at(x, y), other.at(x, y) + 3, frames[2].at(x, y));
            frames[2].at(x, y)[3] = 128;
        }
    return frames;
}

// Encodes `frames` losslessly with img2webp into `name`, each for its duration; its path.
std::string make_webp(const std::string &name, const std::vector<drawn_picture> &frames,
                      const std::vector<int> &durations) {
    // The frames' PAM files lie beside the result and take its name, as in still.webp.0.pam. Two
    // tests that passed the same name would overwrite each other's files.
    const std::string folder = test_file(""), path = folder + name;
    // The checks here are EXPECT, since ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the caller still gets a path, perhaps to a file
    // that does not exist.
    EXPECT_NE(std::string(IMG2WEBP), "") << "img2webp is not installed (tools/install-deps test)";
    std::vector<std::string> argv = {IMG2WEBP, "-lossless"};
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::string pam = folder + name + "." + std::to_string(i) + ".pam";
        EXPECT_TRUE(write_pam(frames[i], pam));
        // img2webp applies -d to the images after it, so the duration must come before its file.
        // `durations` needs at least as many entries as `frames`, as the index is not checked.
        argv.insert(argv.end(), {"-d", std::to_string(durations[i]), pam});
    }
    argv.insert(argv.end(), {"-o", path});
    process_outcome made = run_process(argv);
    EXPECT_EQ(made.status, 0) << "img2webp: " << made.err;
    return path;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The frame equals `want`: every channel of opaque and partly transparent pixels, and alpha 0
// where it is transparent (whose colour no viewer shows).
void expect_frame(const frame_view &got, const drawn_picture &want, size_t index) {
    // The sizes are checked first because the loop below indexes `got` by the bounds of `want`, at
    // four bytes a pixel. ASSERT leaves this function alone; the calling test goes on to its next
    // frame.
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    ASSERT_EQ(got.channels, 4u);
    size_t wrong = 0;
    std::string first;
    for (unsigned y = 0; y < want.height; ++y)
        for (unsigned x = 0; x < want.width; ++x) {
            const uint8_t *g = got.row(y) + size_t(x) * 4, *w = want.at(x, y);
            const bool same = w[3] == 0 ? g[3] == 0 : std::equal(g, g + 4, w);
            // Every differing pixel is counted, but the text is made for the first one, which
            // keeps the message short when a whole frame is wrong.
            if (!same && wrong++ == 0)
                first = "at " + std::to_string(x) + "," + std::to_string(y) + " expected " +
                        std::to_string(w[0]) + "," + std::to_string(w[1]) + "," +
                        std::to_string(w[2]) + "," + std::to_string(w[3]) + " got " +
                        std::to_string(g[0]) + "," + std::to_string(g[1]) + "," +
                        std::to_string(g[2]) + "," + std::to_string(g[3]);
        }
    EXPECT_EQ(wrong, 0u) << "frame " << index << ": " << wrong << " pixels differ, first " << first;
}

struct timing_case {
    std::string name;
    // 0 keeps the durations stored in the file; 4 makes every frame last 1000 / 4 = 250 ms.
    double fps;
    bool loop;
    // When each frame returned is due after the first, and when the clip ends (ms; -1: never).
    std::vector<long> due_ms;
    long end_ms;
};

class webp_timing : public testing::TestWithParam<timing_case> {};

TEST_P(webp_timing, frames_come_as_drawn_each_at_its_time) {
    const timing_case &c = GetParam();
    const std::vector<drawn_picture> frames = drawn_frames();
    const std::string path = make_webp("clip_" + c.name + ".webp", frames, durations_ms);
    auto opened = open_webp_animation(path, c.fps, c.loop, real_clock());
    ASSERT_TRUE(opened) << opened.failed().message;
    frame_source &clip = **opened;
    EXPECT_EQ(clip.size(), (picture_size{width, height}));
    EXPECT_FALSE(clip.still());
    std::optional<clock_type::time_point> first;
    for (size_t i = 0; i < c.due_ms.size(); ++i) {
        std::optional<timed_frame> f = clip.next();
        ASSERT_TRUE(f) << "frame " << i
                       << " did not come: " << (clip.failed() ? clip.failed()->message : "");
        EXPECT_EQ(f->index, i);
        if (!first) first = f->due;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(f->due - *first).count(),
                  c.due_ms[i])
            << "frame " << i;
        expect_frame(f->view, frames[i % frames.size()], i);
    }
    if (c.end_ms < 0) {
        EXPECT_FALSE(clip.end());
        return;
    }
    EXPECT_FALSE(clip.next()) << "a frame after the last of a clip that does not loop";
    ASSERT_TRUE(clip.end());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*clip.end() - *first).count(),
              c.end_ms);
    EXPECT_FALSE(clip.failed()) << clip.failed()->message;
}

// With stored durations the frames are due at 0, 1000 and 1000 + 2000 = 3000, and the last is held
// 3000 more, to 6000. At 4 fps the end is 3 * 250 = 750. When looping, the second pass begins at
// 6000 and its second frame is due at 7000. The names become test names, so they may hold letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    webp_animation, webp_timing,
    testing::Values(timing_case{"stored_durations", 0, false, {0, 1000, 3000}, 6000},
                    timing_case{"fps_replaces_durations", 4, false, {0, 250, 500}, 750},
                    timing_case{"loop_plays_again", 0, true, {0, 1000, 3000, 6000, 7000}, -1}),
    [](const auto &info) { return info.param.name; });

// The chunks of a RIFF WebP file after its 12-byte header: (FourCC, offset of the chunk).
std::vector<std::pair<std::string, size_t>> chunks_of(const std::vector<uint8_t> &file) {
    std::vector<std::pair<std::string, size_t>> out;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = uint32_t(file[at + 4]) | uint32_t(file[at + 5]) << 8 |
                              uint32_t(file[at + 6]) << 16 | uint32_t(file[at + 7]) << 24;
        out.emplace_back(std::string(file.begin() + long(at), file.begin() + long(at) + 4), at);
        at += 8 + size + (size & 1);
    }
    return out;
}

// A file of many frames (the first frame of an img2webp file again and again, each with a
// duration of its own): every duration is read, the clip ends after their sum.
TEST(webp_animation, the_durations_of_many_frames_are_each_read) {
    const std::vector<uint8_t> three =
        file_bytes(make_webp("few.webp", drawn_frames(), durations_ms));
    const auto chunks = chunks_of(three);
    std::vector<uint8_t> many(three.begin(), three.begin() + long(chunks[0].second));
    size_t first_frame = 0, next = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i].first == "ANMF") {
            first_frame = chunks[i].second;
            next = i + 1 < chunks.size() ? chunks[i + 1].second : three.size();
            break;
        }
        if (i + 1 < chunks.size())
            many.insert(many.end(), three.begin() + long(chunks[i].second),
                        three.begin() + long(chunks[i + 1].second));
    }
    ASSERT_NE(first_frame, 0u) << "no ANMF chunk in the img2webp file";
    // The header chunks (VP8X, ANIM) were copied above; now the frames.
    constexpr size_t frames = 20000;
    long sum_ms = 0;
    for (size_t i = 0; i < frames; ++i) {
        const size_t at = many.size();
        many.insert(many.end(), three.begin() + long(first_frame), three.begin() + long(next));
        const uint32_t ms = 10 + uint32_t(i % 7) * 10 + (i == frames - 1 ? 70000 : 0);
        many[at + 8 + 12] = uint8_t(ms), many[at + 8 + 13] = uint8_t(ms >> 8),
                      many[at + 8 + 14] = uint8_t(ms >> 16);
        sum_ms += ms;
    }
    const uint32_t riff = uint32_t(many.size() - 8);
    for (int b = 0; b < 4; ++b)
        many[size_t(4 + b)] = uint8_t(riff >> (8 * b));
    const std::string path = test_file("many_frames.webp");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(many.data()), std::streamsize(many.size()));

    auto opened = open_webp_animation(path, 0, false, real_clock());
    ASSERT_TRUE(opened) << opened.failed().message;
    frame_source &clip = **opened;
    const std::optional<timed_frame> first = clip.next();
    ASSERT_TRUE(first) << (clip.failed() ? clip.failed()->message : "");
    ASSERT_TRUE(clip.end());
    // Times add up in seconds as doubles: within a millisecond of the sum.
    EXPECT_NEAR(
        std::chrono::duration_cast<std::chrono::milliseconds>(*clip.end() - first->due).count(),
        sum_ms, 1);
}

TEST(webp_animation, is_animated_webp_reads_the_animation_flag_of_the_header) {
    const std::vector<drawn_picture> frames = drawn_frames();
    const std::vector<uint8_t> animated = file_bytes(make_webp("head.webp", frames, durations_ms));
    EXPECT_TRUE(is_animated_webp(animated));
    // The flags byte is at offset 20, after the 12-byte RIFF header and the 8-byte header of the
    // first chunk, so 21 bytes are the least that can answer.
    EXPECT_TRUE(is_animated_webp(std::span(animated).first(21)));
    EXPECT_FALSE(is_animated_webp(std::span(animated).first(20))) << "shorter than the flags";
    std::vector<uint8_t> flag_off = animated;
    // Clears the animation bit and leaves the rest of the file as it was, so the flag alone must
    // decide the answer.
    flag_off[20] &= uint8_t(~0x02);
    EXPECT_FALSE(is_animated_webp(flag_off));
    std::vector<uint8_t> not_riff = animated;
    not_riff[0] = 'X';
    EXPECT_FALSE(is_animated_webp(not_riff));
    const std::vector<uint8_t> still = file_bytes(make_webp("head_still.webp", {frames[0]}, {100}));
    EXPECT_FALSE(is_animated_webp(still)) << "a WebP of one frame";
}

TEST(webp_animation, what_is_not_an_animated_webp_is_a_failure_naming_the_file) {
    const std::vector<drawn_picture> frames = drawn_frames();
    const std::string still = make_webp("still.webp", {frames[0]}, {100});
    const std::string pam = test_file("") + "not_webp.pam";
    ASSERT_TRUE(write_pam(frames[0], pam));
    for (const std::string &path : {still, pam, test_file("") + "no_such_file.webp"}) {
        auto opened = open_webp_animation(path, 0, false, real_clock());
        ASSERT_FALSE(opened) << path << " opened as an animated WebP";
        EXPECT_NE(opened.failed().message.find(path), std::string::npos) << opened.failed().message;
    }
}

TEST(webp_animation, a_canvas_beyond_the_bound_is_refused_before_decoding) {
    std::vector<uint8_t> bytes = file_bytes(make_webp("huge.webp", drawn_frames(), durations_ms));
    ASSERT_TRUE(is_animated_webp(bytes));
    // The VP8X chunk's canvas, width - 1 and height - 1 in 24 bits each: 8193 x 4097 is past
    // 2^25 pixels by 12290.
    constexpr unsigned w = 8193, h = 4097;
    static_assert(long(w) * h > limits::max_area);
    for (int i = 0; i < 3; ++i) {
        bytes[24 + i] = uint8_t((w - 1) >> (8 * i));
        bytes[27 + i] = uint8_t((h - 1) >> (8 * i));
    }
    const std::string path = test_file("") + "huge_patched.webp";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    auto opened = open_webp_animation(path, 0, false, real_clock());
    ASSERT_FALSE(opened) << "a canvas of 8193x4097 was accepted";
    EXPECT_NE(opened.failed().message.find("8193x4097"), std::string::npos)
        << opened.failed().message;
    EXPECT_NE(opened.failed().message.find(std::to_string(limits::max_area)), std::string::npos)
        << opened.failed().message;
}

TEST(webp_animation, frames_of_a_file_with_a_display_p3_profile_come_in_srgb) {
    ASSERT_NE(std::string(WEBPMUX), "") << "webpmux is not installed (tools/install-deps test)";
    const std::vector<drawn_picture> frames = drawn_frames();
    const std::string plain = make_webp("p3_plain.webp", frames, durations_ms);
    const std::string icc = test_file("") + "p3.icc", path = test_file("") + "p3.webp";
    const std::vector<uint8_t> profile = colour_maths::display_p3_profile();
    std::ofstream(icc, std::ios::binary)
        .write(reinterpret_cast<const char *>(profile.data()), std::streamsize(profile.size()));
    process_outcome tagged = run_process({WEBPMUX, "-set", "icc", icc, plain, "-o", path});
    ASSERT_EQ(tagged.status, 0) << "webpmux: " << tagged.err;
    auto opened = open_webp_animation(path, 0, false, real_clock());
    ASSERT_TRUE(opened) << opened.failed().message;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::optional<timed_frame> f = (*opened)->next();
        ASSERT_TRUE(f) << "frame " << i << ": "
                       << ((*opened)->failed() ? (*opened)->failed()->message : "");
        int worst = 0;
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) {
                const uint8_t *got = f->view.row(y) + size_t(x) * 4, *drawn = frames[i].at(x, y);
                ASSERT_EQ(got[3], drawn[3]) << "alpha at " << x << "," << y;
                if (drawn[3] == 0) continue;
                const auto want =
                    colour_maths::to_srgb8({drawn[0], drawn[1], drawn[2]}, colour_maths::display_p3,
                                           colour_maths::srgb_to_linear);
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(int(got[c]) - int(want[c])));
            }
        EXPECT_LE(worst, 2) << "frame " << i << ": levels off the colour maths";
    }
}

// A profile that cannot be used (one Little CMS cannot read, or one past 4 MiB) leaves the
// frames as they are drawn, untagged, with a warning naming the file, as browsers show them.
class webp_untagged : public testing::TestWithParam<std::pair<const char *, size_t>> {};

TEST_P(webp_untagged, frames_come_as_drawn_with_a_warning) {
    ASSERT_NE(std::string(WEBPMUX), "") << "webpmux is not installed (tools/install-deps test)";
    const std::vector<drawn_picture> frames = drawn_frames();
    const std::string name = GetParam().first;
    const std::string plain = make_webp(name + "_plain.webp", frames, durations_ms);
    const std::string icc = test_file("") + name + ".icc", path = test_file("") + name + ".webp";
    const std::vector<char> profile(GetParam().second, 0x33);
    std::ofstream(icc, std::ios::binary).write(profile.data(), std::streamsize(profile.size()));
    process_outcome tagged = run_process({WEBPMUX, "-set", "icc", icc, plain, "-o", path});
    ASSERT_EQ(tagged.status, 0) << "webpmux: " << tagged.err;
    auto opened = open_webp_animation(path, 0, false, real_clock());
    ASSERT_TRUE(opened) << opened.failed().message;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::optional<timed_frame> f = (*opened)->next();
        ASSERT_TRUE(f) << "frame " << i << ": "
                       << ((*opened)->failed() ? (*opened)->failed()->message : "");
        expect_frame(f->view, frames[i], i);
    }
    const std::string warning = (*opened)->warning();
    EXPECT_EQ(warning.rfind(path + ": ", 0), 0u) << warning;
    EXPECT_NE(warning.find("; shown untagged, as sRGB"), std::string::npos) << warning;
}

INSTANTIATE_TEST_SUITE_P(webp_animation, webp_untagged,
                         testing::Values(std::pair{"unreadable_profile", size_t(200)},
                                         std::pair{"profile_past_4_mib", size_t(5) << 20}),
                         [](const auto &info) { return std::string(info.param.first); });

} // namespace
