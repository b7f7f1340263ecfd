// Video frames fitted on decoding, in linear light: clips the ffmpeg command line encodes
// losslessly, opened by the sender's media source. Expected pixels come from sRGB's transfer
// function; frames that are not scaled are the ones shown unfitted, byte for byte.
#include "colour_maths.h"
#include "frame_convert.h"
#include "linear_light.h"
#include "media.h"
#include "run_process.h"
#include "test_files.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace {

using bytes = std::vector<uint8_t>;

// An RGBA frame, packed.
struct frame {
    unsigned width = 0, height = 0;
    bytes rgba;
    const uint8_t *at(unsigned x, unsigned y) const {
        return rgba.data() + (size_t(y) * width + x) * 4;
    }
};

// Raw frames of `width` x `height` in the ffmpeg pixel format `format`, back to back.
struct raw_frames {
    std::string format;
    unsigned width, height;
    bytes data;
};

// A clip of `frames` encoded by the ffmpeg command line with `output` options.
std::string make_clip(const std::string &name, const raw_frames &frames,
                      const std::vector<std::string> &output) {
    const std::string raw = test_file(name + ".raw"), clip = test_file(name);
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char *>(frames.data.data()),
               std::streamsize(frames.data.size()));
    std::vector<std::string> args{FFMPEG,
                                  "-loglevel",
                                  "error",
                                  "-nostdin",
                                  "-y",
                                  "-f",
                                  "rawvideo",
                                  "-pix_fmt",
                                  frames.format,
                                  "-s",
                                  std::to_string(frames.width) + "x" +
                                      std::to_string(frames.height),
                                  "-r",
                                  "25",
                                  "-i",
                                  raw};
    args.insert(args.end(), output.begin(), output.end());
    args.push_back(clip);
    const process_outcome made = run_process(args, "/dev/null", 60000);
    EXPECT_EQ(made.status, 0) << made.err;
    return clip;
}

using pixel_of = std::array<uint8_t, 4> (*)(unsigned x, unsigned y);

// Two RGBA frames of `pixel`.
raw_frames rgba_frames(unsigned w, unsigned h, pixel_of pixel) {
    raw_frames f{"rgba", w, h, {}};
    for (int n = 0; n < 2; ++n)
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                const auto p = pixel(x, y);
                f.data.insert(f.data.end(), p.begin(), p.end());
            }
    return f;
}

// Two planar YUV frames in `format` (yuv420p, yuv444p, or yuv422p10le with 10-bit values):
// luma `luma(x, y)`, chroma `u` and `v` everywhere.
raw_frames yuv_frames(const std::string &format, unsigned w, unsigned h,
                      unsigned (*luma)(unsigned x, unsigned y), unsigned u, unsigned v) {
    raw_frames f{format, w, h, {}};
    const bool wide = format == "yuv422p10le";
    const unsigned cw = format == "yuv444p" ? w : w / 2, ch = format == "yuv420p" ? h / 2 : h;
    auto put = [&](unsigned value) {
        f.data.push_back(uint8_t(value));
        if (wide) f.data.push_back(uint8_t(value >> 8));
    };
    for (int n = 0; n < 2; ++n) {
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x)
                put(luma(x, y));
        for (unsigned value : {u, v})
            for (unsigned i = 0; i < cw * ch; ++i)
                put(value);
    }
    return f;
}

// Every frame of `clip`, fitted into `fit` (if given) in linear light or in gamma space.
std::vector<frame> frames_of(const std::string &clip, std::optional<picture_size> fit,
                             bool linear) {
    media_settings s;
    s.input.path = clip;
    s.fit = fit;
    s.linear_fit = linear;
    s.every_frame = true;
    result<std::unique_ptr<frame_source>> source = open_media(s, real_clock());
    EXPECT_TRUE(source) << (source ? "" : source.failed().message);
    std::vector<frame> frames;
    if (!source) return frames;
    while (std::optional<timed_frame> next = (*source)->next()) {
        const frame_view &v = next->view;
        frame f{v.width, v.height, {}};
        for (unsigned y = 0; y < v.height; ++y)
            for (unsigned x = 0; x < v.width; ++x) {
                const uint8_t *p = v.row(y) + size_t(x) * v.channels;
                f.rgba.insert(f.rgba.end(),
                              {p[0], p[1], p[2], v.channels == 4 ? p[3] : uint8_t(255)});
            }
        frames.push_back(std::move(f));
    }
    EXPECT_FALSE((*source)->failed()) << (*source)->failed()->message;
    return frames;
}

// The 8-bit sRGB value of the mean of the light of `a` and `b`.
int mean_light(uint8_t a, uint8_t b) {
    using namespace colour_maths;
    const double light = (srgb_to_linear(a / 255.0) + srgb_to_linear(b / 255.0)) / 2;
    return int(std::lround(255 * linear_to_srgb(light)));
}

template <class row>
requires requires(const row &r) {
    r.name;
}
std::ostream &operator<<(std::ostream &out, const row &r) {
    return out << r.name;
}

// Lossless encodings of RGB video and of YUV video; a YUV checkerboard is made in the stream's
// own format (black and white, chroma neutral), so that its frames are exactly black and white.
struct codec_row {
    const char *name, *extension;
    std::vector<std::string> output;
    std::string yuv = {}; // the planar format the clip is made in; empty: RGB
};

const codec_row codec_rows[] = {
    {"ffv1_rgb", ".mkv", {"-c:v", "ffv1", "-pix_fmt", "bgr0"}},
    {"ffv1_yuv444p", ".mkv", {"-c:v", "ffv1"}, "yuv444p"},
    {"ffv1_yuv420p", ".mkv", {"-c:v", "ffv1"}, "yuv420p"},
    {"ffv1_yuv422p10_full_range", ".mkv", {"-c:v", "ffv1", "-color_range", "pc"}, "yuv422p10le"},
    {"rawvideo_rgb24_in_nut", ".nut", {"-c:v", "rawvideo", "-pix_fmt", "rgb24"}},
    {"h264_lossless_yuv420p", ".mp4", {"-c:v", "libx264", "-qp", "0"}, "yuv420p"},
};

std::array<uint8_t, 4> checker(unsigned x, unsigned y) {
    const uint8_t v = (x + y) % 2 ? 255 : 0;
    return {v, v, v, 255};
}

raw_frames checkerboard_frames(const codec_row &row) {
    if (row.yuv.empty()) return rgba_frames(64, 48, checker);
    if (row.yuv == "yuv422p10le")
        return yuv_frames(
            row.yuv, 64, 48, [](unsigned x, unsigned y) { return (x + y) % 2 ? 1023u : 0u; }, 512,
            512);
    return yuv_frames(
        row.yuv, 64, 48, [](unsigned x, unsigned y) { return (x + y) % 2 ? 235u : 16u; }, 128, 128);
}

// ---- a one-pixel checkerboard of black and white at half size ----

class checkerboard : public testing::TestWithParam<codec_row> {};

// Half size averages two black and two white pixels: half the light of white, sRGB 188, where
// averaging the sRGB values (the gamma-space fit) gives 128.
TEST_P(checkerboard, at_half_size_is_half_the_light_of_white) {
    ASSERT_NE(std::string(FFMPEG), "") << "ffmpeg is not installed (tools/install-deps test)";
    const codec_row &row = GetParam();
    const std::string clip = make_clip(std::string("checker_") + row.name + row.extension,
                                       checkerboard_frames(row), row.output);
    const std::vector<frame> unscaled = frames_of(clip, std::nullopt, true);
    ASSERT_EQ(unscaled.size(), 2u);
    for (size_t i = 0; i < unscaled[0].rgba.size(); ++i)
        ASSERT_EQ(unscaled[0].rgba[i], i % 4 == 3 ? 255 : checker(i / 4 % 64, i / 4 / 64)[i % 4])
            << "the unscaled frame at pixel " << i / 4;
    const int expected = mean_light(0, 255);
    ASSERT_EQ(expected, 188);
    for (const bool linear : {true, false}) {
        const std::vector<frame> frames = frames_of(clip, picture_size{32, 32}, linear);
        ASSERT_EQ(frames.size(), 2u);
        // Averaging in gamma space rounds in YUV too, and libswscale's own conversions round
        // differently on arm64 (NEON): up to 3 levels either way, far from 188 all the same.
        const int wanted = linear ? expected : 128, slack = linear ? 1 : 4;
        for (const frame &f : frames) {
            ASSERT_EQ(f.width, 32u);
            ASSERT_EQ(f.height, 24u);
            int low = 255, high = 0;
            for (size_t i = 0; i < f.rgba.size(); ++i) {
                if (i % 4 == 3) {
                    ASSERT_EQ(f.rgba[i], 255) << "alpha of pixel " << i / 4;
                    continue;
                }
                low = std::min<int>(low, f.rgba[i]);
                high = std::max<int>(high, f.rgba[i]);
            }
            EXPECT_GE(low, wanted - slack) << (linear ? "in linear light" : "in gamma space");
            EXPECT_LE(high, wanted + slack) << (linear ? "in linear light" : "in gamma space");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(rows, checkerboard, testing::ValuesIn(codec_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the largest frames fitted in linear light ----

struct size_row {
    const char *name;
    unsigned width, height;
    int expected; // at half size
};

class largest_frames : public testing::TestWithParam<size_row> {};

// Frames up to 3840 x 2160 are fitted in linear light; larger ones, whose planes of linear light
// would take the memory the decoder may use, in gamma space.
TEST_P(largest_frames, are_fitted_in_linear_light_up_to_4k) {
    ASSERT_NE(std::string(FFMPEG), "") << "ffmpeg is not installed (tools/install-deps test)";
    const size_row &row = GetParam();
    const std::string clip =
        make_clip(std::string("size_") + row.name + ".mkv",
                  yuv_frames(
                      "yuv420p", row.width, row.height,
                      [](unsigned x, unsigned y) { return (x + y) % 2 ? 235u : 16u; }, 128, 128),
                  {"-c:v", "ffv1"});
    const std::vector<frame> frames =
        frames_of(clip, picture_size{row.width / 2, row.height / 2}, true);
    ASSERT_EQ(frames.size(), 2u);
    const frame &f = frames[1];
    ASSERT_EQ(f.width, row.width / 2);
    for (const unsigned y : {0u, f.height / 2, f.height - 1})
        for (const unsigned x : {0u, f.width / 2, f.width - 1})
            for (int c = 0; c < 3; ++c)
                // In gamma space, libswscale's rounding (see the checkerboard above).
                EXPECT_NEAR(f.at(x, y)[c], row.expected, row.expected == 128 ? 4 : 2)
                    << "pixel " << x << "," << y;
}

const size_row size_rows[] = {
    {"uhd_in_linear_light", 3840, 2160, 188},
    {"past_uhd_in_gamma_space", 3840, 2162, 128},
};

INSTANTIATE_TEST_SUITE_P(rows, largest_frames, testing::ValuesIn(size_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- flat colours, down and up ----

struct flat_row {
    const char *name;
    std::array<uint8_t, 3> colour; // RGB; or Y, U and V of a yuv420p clip
    picture_size box;              // for 64 x 48 frames
    bool yuv = false;
};

class flat_colour : public testing::TestWithParam<flat_row> {};

std::array<uint8_t, 3> flat_of_row;

// A flat frame stays exactly the colour it is shown unscaled, at every pixel: down by an area
// that is no whole number of pixels, and up.
TEST_P(flat_colour, stays_exactly_its_colour) {
    ASSERT_NE(std::string(FFMPEG), "") << "ffmpeg is not installed (tools/install-deps test)";
    const flat_row &row = GetParam();
    flat_of_row = row.colour;
    const raw_frames in =
        row.yuv
            ? yuv_frames(
                  "yuv420p", 64, 48, [](unsigned, unsigned) { return unsigned(flat_of_row[0]); },
                  row.colour[1], row.colour[2])
            : rgba_frames(64, 48, [](unsigned, unsigned) -> std::array<uint8_t, 4> {
                  return {flat_of_row[0], flat_of_row[1], flat_of_row[2], 255};
              });
    const std::string clip = make_clip(std::string("flat_") + row.name + ".mkv", in,
                                       {"-c:v", "ffv1", "-pix_fmt", row.yuv ? "yuv420p" : "bgr0"});
    const std::vector<frame> unscaled = frames_of(clip, std::nullopt, true);
    ASSERT_EQ(unscaled.size(), 2u);
    const bytes shown(unscaled[0].at(0, 0), unscaled[0].at(0, 0) + 4);
    if (!row.yuv) {
        EXPECT_EQ(bytes(shown.begin(), shown.begin() + 3),
                  bytes(row.colour.begin(), row.colour.end()));
    }
    for (size_t i = 0; i < unscaled[0].rgba.size(); ++i)
        ASSERT_EQ(unscaled[0].rgba[i], shown[i % 4]) << "the unscaled frame is flat";
    const std::vector<frame> frames = frames_of(clip, row.box, true);
    ASSERT_EQ(frames.size(), 2u);
    for (const frame &f : frames) {
        ASSERT_NE(f.width, 64u);
        for (unsigned y = 0; y < f.height; ++y)
            for (unsigned x = 0; x < f.width; ++x)
                ASSERT_EQ(bytes(f.at(x, y), f.at(x, y) + 4), shown)
                    << "pixel " << x << "," << y << " of " << f.width << "x" << f.height;
    }
}

const flat_row flat_rows[] = {
    {"grey_down", {128, 128, 128}, {40, 40}},
    {"dark_down", {1, 2, 3}, {40, 40}},
    {"saturated_blue_down", {0, 0, 255}, {40, 40}},
    {"near_white_up", {254, 255, 253}, {100, 100}},
    {"orange_up", {240, 120, 16}, {100, 100}},
    {"yuv420p_teal_down", {106, 150, 74}, {17, 17}, true},
    {"yuv420p_wine_up", {50, 120, 180}, {130, 130}, true},
};

INSTANTIATE_TEST_SUITE_P(rows, flat_colour, testing::ValuesIn(flat_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- frames that are not scaled ----

class unscaled_frame : public testing::TestWithParam<codec_row> {};

// A box of the frame's own size scales nothing: the frames are the ones shown without --fit, and
// the ones the gamma-space fit shows, byte for byte.
TEST_P(unscaled_frame, is_the_frame_shown_unfitted) {
    ASSERT_NE(std::string(FFMPEG), "") << "ffmpeg is not installed (tools/install-deps test)";
    const codec_row &row = GetParam();
    std::vector<std::string> output = row.output;
    if (!row.yuv.empty()) output.insert(output.end(), {"-pix_fmt", row.yuv});
    const std::string clip =
        make_clip(std::string("unscaled_") + row.name + row.extension,
                  rgba_frames(64, 48,
                              [](unsigned x, unsigned y) {
                                  return std::array<uint8_t, 4>{uint8_t(x * 4), uint8_t(y * 5),
                                                                uint8_t(x * y % 256), 255};
                              }),
                  output);
    const std::vector<frame> plain = frames_of(clip, std::nullopt, false);
    ASSERT_EQ(plain.size(), 2u);
    for (const bool linear : {true, false}) {
        const std::vector<frame> fitted = frames_of(clip, picture_size{64, 48}, linear);
        ASSERT_EQ(fitted.size(), 2u);
        for (size_t i = 0; i < 2; ++i)
            EXPECT_TRUE(fitted[i].rgba == plain[i].rgba)
                << "frame " << i << (linear ? " in linear light" : " in gamma space");
    }
}

INSTANTIATE_TEST_SUITE_P(rows, unscaled_frame, testing::ValuesIn(codec_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- alpha ----

// Opaque white beside transparent red, a checkerboard, at half size: half opaque and white, as
// pictures are scaled (colour weighted by alpha, so that transparent pixels lend it nothing).
TEST(alpha, weighs_colour_as_pictures_are_weighed) {
    ASSERT_NE(std::string(FFMPEG), "") << "ffmpeg is not installed (tools/install-deps test)";
    const std::string clip =
        make_clip("alpha_checker.mkv",
                  rgba_frames(64, 48,
                              [](unsigned x, unsigned y) {
                                  return (x + y) % 2 ? std::array<uint8_t, 4>{255, 255, 255, 255}
                                                     : std::array<uint8_t, 4>{255, 0, 0, 0};
                              }),
                  {"-c:v", "ffv1", "-pix_fmt", "bgra"});
    const std::vector<frame> frames = frames_of(clip, picture_size{32, 32}, true);
    ASSERT_EQ(frames.size(), 2u);
    for (const frame &f : frames)
        for (unsigned y = 0; y < f.height; ++y)
            for (unsigned x = 0; x < f.width; ++x) {
                const uint8_t *p = f.at(x, y);
                ASSERT_GE(p[0], 254) << "red at " << x << "," << y;
                ASSERT_GE(p[1], 254) << "green at " << x << "," << y;
                ASSERT_GE(p[2], 254) << "blue at " << x << "," << y;
                ASSERT_NEAR(p[3], 128, 1) << "alpha at " << x << "," << y;
            }
}

// ---- the curve both ways ----

// Every 8-bit value is itself again after the way to linear light and back; linear light is the
// curve's to the nearest 16-bit step, and the way back the nearest 8-bit value.
TEST(linear_light, every_value_comes_back_and_follows_the_curve) {
    for (unsigned v = 0; v < 256; ++v) {
        const double light = 65535 * colour_maths::srgb_to_linear(v / 255.0);
        EXPECT_LE(std::abs(linear_of(uint8_t(v)) - light), 0.5) << "value " << v;
        EXPECT_EQ(srgb_of(linear_of(uint8_t(v))), v) << "value " << v;
    }
    for (unsigned l = 0; l < 65536; l += 97)
        EXPECT_EQ(srgb_of(uint16_t(l)),
                  std::lround(255 * colour_maths::linear_to_srgb(l / 65535.0)))
            << "light " << l;
}

// ---- bands ----

struct band_row {
    const char *name;
    AVPixelFormat format;
    unsigned width, height;
    picture_size to;
};

class banded_conversion : public testing::TestWithParam<band_row> {};

// The frame converted and made linear band by band on several threads is the frame converted
// whole on one: at the bands' edges too, where libswscale's chroma filter reaches over them.
TEST_P(banded_conversion, is_the_whole_frame_s) {
    const band_row &row = GetParam();
    AVFrame *f = av_frame_alloc();
    ASSERT_NE(f, nullptr);
    f->width = int(row.width);
    f->height = int(row.height);
    f->format = row.format;
    ASSERT_GE(av_frame_get_buffer(f, 64), 0);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(row.format);
    const unsigned depth = d->comp[0].depth;
    for (int p = 0; p < 4 && f->data[p]; ++p) {
        const bool chroma = p == 1 || p == 2;
        const unsigned rows =
            chroma ? (row.height + (1u << d->log2_chroma_h) - 1) >> d->log2_chroma_h : row.height;
        for (unsigned y = 0; y < rows; ++y)
            for (int x = 0; x < f->linesize[p] / (depth > 8 ? 2 : 1); ++x) {
                const unsigned v = (x * 7 ^ y * 13) + unsigned(p) * 50 + (x * y) % 31;
                if (depth > 8)
                    reinterpret_cast<uint16_t *>(f->data[p] + y * f->linesize[p])[x] =
                        uint16_t(v % (1u << depth));
                else
                    f->data[p][y * f->linesize[p] + x] = uint8_t(v);
            }
    }
    const size_t size = frame_converter::buffer_bytes(row.to.width, row.to.height);
    std::vector<uint8_t> one_band(size), bands(size);
    frame_converter one(1), several(5);
    one.linear = several.linear = true;
    ASSERT_TRUE(one.convert(f, one_band.data(), row.to.width, row.to.height));
    ASSERT_TRUE(several.convert(f, bands.data(), row.to.width, row.to.height));
    for (unsigned y = 0; y < row.to.height; ++y) {
        const size_t at = y * frame_converter::stride(row.to.width);
        EXPECT_TRUE(std::equal(bands.begin() + ptrdiff_t(at),
                               bands.begin() + ptrdiff_t(at + row.to.width * 4),
                               one_band.begin() + ptrdiff_t(at)))
            << "row " << y;
    }
    av_frame_free(&f);
}

const band_row band_rows[] = {
    {"yuv420p_down", AV_PIX_FMT_YUV420P, 301, 208, {200, 138}},
    {"yuv420p_up", AV_PIX_FMT_YUV420P, 301, 208, {500, 346}},
    {"yuv420p_odd_height", AV_PIX_FMT_YUV420P, 301, 207, {200, 138}},
    {"nv12", AV_PIX_FMT_NV12, 300, 200, {150, 100}},
    {"yuv422p10", AV_PIX_FMT_YUV422P10, 300, 200, {150, 100}},
    {"yuva420p", AV_PIX_FMT_YUVA420P, 300, 200, {150, 100}},
    {"gbrp", AV_PIX_FMT_GBRP, 300, 201, {150, 100}},
    {"rgb48", AV_PIX_FMT_RGB48, 300, 200, {150, 100}},
    {"bayer_rggb8", AV_PIX_FMT_BAYER_RGGB8, 300, 200, {150, 100}},
};

INSTANTIATE_TEST_SUITE_P(rows, banded_conversion, testing::ValuesIn(band_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
