// The sender's own picture decoders against what a viewer shows: files made with Pillow (and
// libjpeg-turbo's jpegtran), decoded here and by Pillow (which decodes JPEG with libjpeg-turbo,
// as Chromium does), compared pixel by pixel.
#include "colour_maths.h"
#include "jpeg_decoder.h"
#include "picture_decoders.h"
#include "picture_files.h"
#include "run_process.h"
#include "test_files.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <jpeglib.h>
#include <sstream>
#include <string_view>

namespace {

using picture_files::bytes;
using picture_files::jpeg_with_icc;

bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const std::string &path, const bytes &data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

void run(const std::vector<std::string> &argv, std::string *out = nullptr) {
    process_outcome done = run_process(argv, "/dev/null", 60000);
    ASSERT_EQ(done.status, 0) << argv[0] << " " << argv[1] << ": " << done.err;
    if (out) *out = done.out;
}

// A picture as RGB (or RGBA) rows, the form the references come in.
struct rgb_picture {
    unsigned width = 0, height = 0;
    bytes rgb;
    unsigned channels = 3;
};

// Pillow's view of `path` (upright, sRGB from `icc` when given).
rgb_picture pillow_view(const std::string &path, const std::string &icc = "") {
    const std::string raw = path + ".pillow.rgb";
    std::vector<std::string> argv = {"/usr/bin/python3", PILLOW_PICTURES, "decode", path, raw};
    if (!icc.empty()) argv.push_back(icc);
    std::string size;
    run(argv, &size);
    rgb_picture p;
    std::istringstream(size) >> p.width >> p.height >> p.channels;
    p.rgb = read_file(raw);
    return p;
}

rgb_picture rgb_of(const rgba_image &image, unsigned channels = 3) {
    rgb_picture p{image.width, image.height, {}, channels};
    for (size_t i = 0; i < image.rgba.size(); i += 4)
        p.rgb.insert(p.rgb.end(), image.rgba.begin() + long(i),
                     image.rgba.begin() + long(i + channels));
    return p;
}

// Empty when `got` is `want` within `tolerance` levels; else what differs, and where first.
std::string difference(const rgb_picture &got, const rgb_picture &want, int tolerance) {
    if (got.width != want.width || got.height != want.height)
        return "decoded " + std::to_string(got.width) + "x" + std::to_string(got.height) +
               ", the reference is " + std::to_string(want.width) + "x" +
               std::to_string(want.height);
    if (got.channels != want.channels)
        return "decoded " + std::to_string(got.channels) + " channels, the reference has " +
               std::to_string(want.channels);
    if (got.rgb.size() != want.rgb.size()) return "the reference holds too few bytes";
    size_t wrong = 0, first = 0;
    int worst = 0;
    for (size_t i = 0; i < got.rgb.size(); ++i) {
        const int d = std::abs(int(got.rgb[i]) - int(want.rgb[i]));
        if (d > tolerance && wrong++ == 0) first = i;
        worst = std::max(worst, d);
    }
    if (!wrong) return "";
    const size_t pixel = first / got.channels;
    return std::to_string(wrong) + " samples differ by more than " + std::to_string(tolerance) +
           " (at most " + std::to_string(worst) + "); first at " +
           std::to_string(pixel % got.width) + "," + std::to_string(pixel / got.width) +
           " channel " + std::to_string(first % got.channels) + ": " +
           std::to_string(got.rgb[first]) + ", expected " + std::to_string(want.rgb[first]);
}

// A picture made and compared: how Pillow writes it, and what is done to it after.
struct jpeg_case {
    std::string name;
    std::string mode = "RGB"; // RGB, L or CMYK
    int subsampling = 2;      // 0 4:4:4, 1 4:2:2, 2 4:2:0
    bool progressive = false;
    int orientation = 0;     // EXIF Orientation written, 0 none
    bool arithmetic = false; // recoded by jpegtran -arithmetic
    bool display_p3 = false; // a Display P3 profile in three APP2 segments
    bool ycck = false;       // CMYK encoded again as YCCK
    int tolerance = 0;
};

void PrintTo(const jpeg_case &c, std::ostream *out) {
    *out << c.name;
}

std::vector<jpeg_case> jpeg_cases() {
    std::vector<jpeg_case> cases = {
        {.name = "baseline_420"},
        {.name = "baseline_422", .subsampling = 1},
        {.name = "baseline_444", .subsampling = 0},
        {.name = "progressive_420", .progressive = true},
        {.name = "progressive_444", .subsampling = 0, .progressive = true},
        {.name = "arithmetic_420", .arithmetic = true},
        {.name = "arithmetic_progressive", .progressive = true, .arithmetic = true},
        {.name = "greyscale", .mode = "L"},
        // Pillow writes CMYK inverted, with Adobe's segment; its conversion to RGB rounds
        // differently by up to one level.
        {.name = "cmyk_adobe", .mode = "CMYK", .subsampling = 0, .tolerance = 1},
        {.name = "ycck_adobe", .mode = "CMYK", .subsampling = 0, .ycck = true, .tolerance = 1},
        {.name = "display_p3_profile", .display_p3 = true, .tolerance = 1},
        {.name = "display_p3_turned", .orientation = 6, .display_p3 = true, .tolerance = 1},
    };
    for (int o = 1; o <= 8; ++o)
        cases.push_back({.name = "exif_orientation_" + std::to_string(o), .orientation = o});
    return cases;
}

// `cmyk` (a CMYK JPEG) encoded again as YCCK, as Photoshop writes CMYK, through libjpeg-turbo's
// encoder: the same stored samples (Adobe's inverted inks), another colour transform.
bytes ycck_from_cmyk(const bytes &cmyk) {
    jpeg_decompress_struct in{};
    jpeg_error_mgr in_errors{};
    in.err = jpeg_std_error(&in_errors);
    jpeg_create_decompress(&in);
    jpeg_mem_src(&in, cmyk.data(), static_cast<unsigned long>(cmyk.size()));
    jpeg_read_header(&in, TRUE);
    in.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&in);
    const unsigned width = in.output_width, height = in.output_height;
    bytes samples(size_t(width) * height * 4);
    while (in.output_scanline < height) {
        JSAMPROW row = samples.data() + size_t(in.output_scanline) * width * 4;
        jpeg_read_scanlines(&in, &row, 1);
    }
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);

    jpeg_compress_struct out{};
    jpeg_error_mgr out_errors{};
    out.err = jpeg_std_error(&out_errors);
    jpeg_create_compress(&out);
    unsigned char *written = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &written, &size);
    out.image_width = width, out.image_height = height;
    out.input_components = 4, out.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&out);
    jpeg_set_colorspace(&out, JCS_YCCK);
    jpeg_set_quality(&out, 90, TRUE);
    jpeg_start_compress(&out, TRUE);
    while (out.next_scanline < height) {
        JSAMPROW row = samples.data() + size_t(out.next_scanline) * width * 4;
        jpeg_write_scanlines(&out, &row, 1);
    }
    jpeg_finish_compress(&out);
    bytes file(written, written + size);
    jpeg_destroy_compress(&out);
    free(written);
    return file;
}

// Makes the case's file; returns its path, and the profile's path in `icc` when it has one.
std::string make_jpeg(const jpeg_case &c, std::string &icc) {
    const std::string path = test_file(c.name + ".jpg");
    run({"/usr/bin/python3", PILLOW_PICTURES, "make", path, "77", "53", c.mode,
         std::to_string(c.subsampling), c.progressive ? "1" : "0", std::to_string(c.orientation),
         "90"});
    if (c.ycck) {
        write_file(path, ycck_from_cmyk(read_file(path)));
        const bytes file = read_file(path);
        jpeg_decompress_struct info{};
        jpeg_error_mgr errors{};
        info.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&info, TRUE);
        EXPECT_EQ(info.jpeg_color_space, JCS_YCCK) << "the file made is not YCCK";
        jpeg_destroy_decompress(&info);
    }
    if (c.arithmetic) {
        EXPECT_NE(std::string(JPEGTRAN), "") << "jpegtran is missing (tools/install-deps test)";
        run({JPEGTRAN, "-arithmetic", "-copy", "all", "-outfile", path + ".arith", path});
        std::filesystem::rename(path + ".arith", path);
    }
    if (c.display_p3) {
        const bytes profile = colour_maths::display_p3_profile();
        icc = test_file(c.name + ".icc");
        write_file(icc, profile);
        // Three segments, as a large profile is split, in an order that is not theirs.
        bytes file = jpeg_with_icc(read_file(path), profile, (profile.size() + 2) / 3);
        write_file(path, file);
    }
    return path;
}

class jpeg_against_pillow : public testing::TestWithParam<jpeg_case> {};

TEST_P(jpeg_against_pillow, decodes_as_a_viewer_shows_it) {
    const jpeg_case &c = GetParam();
    std::string icc;
    const std::string path = make_jpeg(c, icc);
    const bytes file = read_file(path);
    result<decoded_picture> decoded = decode_jpeg(file, path);
    ASSERT_TRUE(decoded) << decoded.failed().message;
    EXPECT_EQ(decoded->warning, "");
    EXPECT_EQ(decoded->orientation, c.orientation ? c.orientation : 1);
    EXPECT_EQ(!decoded->colour.icc.empty(), c.display_p3) << "the profile handed on";
    result<rgba_image> shown = finish_picture(std::move(*decoded), true);
    ASSERT_TRUE(shown) << shown.failed().message;
    const rgb_picture reference = pillow_view(path, icc);
    EXPECT_EQ(difference(rgb_of(*shown), reference, c.tolerance), "") << path;
}

INSTANTIATE_TEST_SUITE_P(jpeg, jpeg_against_pillow, testing::ValuesIn(jpeg_cases()),
                         [](const auto &info) { return info.param.name; });

jpeg_case plain_case(const std::string &name, int orientation) {
    return {.name = name, .orientation = orientation};
}

TEST(jpeg_decoder, without_autorotate_shows_the_stored_pixels) {
    std::string icc;
    const std::string turned = make_jpeg(plain_case("stored_turned", 6), icc);
    const std::string plain = make_jpeg(plain_case("stored_plain", 0), icc);
    result<decoded_picture> decoded = decode_jpeg(read_file(turned), turned);
    ASSERT_TRUE(decoded) << decoded.failed().message;
    result<rgba_image> shown = finish_picture(std::move(*decoded), false);
    ASSERT_TRUE(shown);
    EXPECT_EQ(difference(rgb_of(*shown), pillow_view(plain), 0), "");
}

// The file's first SOF segment set to declare `width` x `height`.
bytes with_declared_size(bytes jpeg, unsigned width, unsigned height) {
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = uint8_t(height >> 8), jpeg[i + 6] = uint8_t(height);
            jpeg[i + 7] = uint8_t(width >> 8), jpeg[i + 8] = uint8_t(width);
            break;
        }
    return jpeg;
}

TEST(jpeg_decoder, refuses_a_declared_size_over_the_limit_before_decoding) {
    std::string icc;
    const std::string path = make_jpeg(plain_case("huge", 0), icc);
    // 65000 x 65000 pixels declared by a file of a few kilobytes.
    result<decoded_picture> decoded =
        decode_jpeg(with_declared_size(read_file(path), 65000, 65000), "huge.jpg");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.failed().message,
              "huge.jpg: its 65000x65000 pixels are more than the at most 33554432 that are made "
              "in memory");
    // Just within the limit (8192 x 4096) is decoded, its missing rows grey with a warning.
    decoded = decode_jpeg(with_declared_size(read_file(path), 8192, 4096), "big.jpg");
    ASSERT_TRUE(decoded) << decoded.failed().message;
    EXPECT_EQ(decoded->image.width, 8192u);
    EXPECT_NE(decoded->warning, "");
}

// A profile lcms cannot read is passed over, as browsers pass it over: the pixels as stored, and
// a warning.
TEST(jpeg_decoder, a_profile_that_cannot_be_used_leaves_the_pixels_untagged) {
    std::string icc;
    const std::string plain = make_jpeg(plain_case("bad_profile", 0), icc);
    const bytes junk(600, 0x5A);
    const std::string path = test_file("bad_profile_tagged.jpg");
    write_file(path, jpeg_with_icc(read_file(plain), junk, 250));
    result<decoded_picture> decoded = decode_jpeg(read_file(path), "bad.jpg");
    ASSERT_TRUE(decoded) << decoded.failed().message;
    EXPECT_EQ(decoded->colour.icc, junk) << "the profile, put together from three segments";
    std::string note;
    result<rgba_image> shown = finish_picture(std::move(*decoded), true, &note);
    ASSERT_TRUE(shown);
    EXPECT_EQ(note, "bad.jpg: the embedded colour profile cannot be read; shown untagged, as sRGB");
    EXPECT_EQ(difference(rgb_of(*shown), pillow_view(plain), 0), "");
}

TEST(jpeg_decoder, a_file_cut_short_shows_what_it_holds_with_a_warning) {
    std::string icc;
    const std::string path = make_jpeg(plain_case("cut", 0), icc);
    const bytes whole = read_file(path);
    const bytes cut(whole.begin(), whole.begin() + long(whole.size() * 2 / 3));
    result<decoded_picture> decoded = decode_jpeg(cut, "cut.jpg");
    ASSERT_TRUE(decoded) << decoded.failed().message;
    EXPECT_EQ(decoded->warning, "cut.jpg: Premature end of JPEG file");
    // The rows the file still holds are as the whole file shows them.
    result<decoded_picture> full = decode_jpeg(whole, "whole.jpg");
    ASSERT_TRUE(full);
    EXPECT_TRUE(std::equal(decoded->image.rgba.begin(), decoded->image.rgba.begin() + 77 * 16 * 4,
                           full->image.rgba.begin()));
}

TEST(jpeg_decoder, damaged_headers_are_failures_that_name_jpeg) {
    const bytes garbage = {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
    result<decoded_picture> decoded = decode_jpeg(garbage, "bad.jpg");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.failed().message.rfind("bad.jpg: cannot decode it as JPEG (", 0), 0u)
        << decoded.failed().message;
}

TEST(picture_decoders, a_jpeg_is_picked_by_its_bytes_and_shown_upright) {
    std::string icc;
    const std::string path = make_jpeg(plain_case("picked", 8), icc);
    // Named as something else: the bytes decide.
    const std::string renamed = test_file("picked.png");
    std::filesystem::copy_file(path, renamed);
    media_settings s;
    s.input.path = renamed;
    result<std::unique_ptr<frame_source>> source = open_media(s, real_clock());
    ASSERT_TRUE(source) << source.failed().message;
    EXPECT_TRUE((*source)->still());
    EXPECT_EQ((*source)->size(), (picture_size{53, 77}));
    std::optional<timed_frame> frame = (*source)->next();
    ASSERT_TRUE(frame);
    rgba_image image{53, 77, bytes(frame->view.data, frame->view.data + 53 * 77 * 4)};
    EXPECT_EQ(difference(rgb_of(image), pillow_view(path), 0), "");
}

// ---- HEIC through libheif, against heif-convert's PNG of the same file ----

// HEVC is lossy: the decoders agree but for the last level of their colour conversions.
constexpr int heif_tolerance = 2;

// A HEIC made by heif-enc from Pillow's drawing (with an alpha ramp and a hole when `alpha`).
std::string make_heic(const std::string &name, bool alpha) {
    const std::string png = test_file(name + "_source.png"), heic = test_file(name + ".heic");
    run({"/usr/bin/python3", PILLOW_PICTURES, "png", png, "64", "48", alpha ? "1" : "0"});
    run({HEIF_ENC, "-q", "90", png, "-o", heic});
    return heic;
}

// heif-convert's PNG of `heic`, as Pillow reads it.
rgb_picture heif_convert_view(const std::string &heic) {
    const std::string png = heic + ".reference.png";
    run({HEIF_CONVERT, heic, png});
    return pillow_view(png);
}

rgb_picture turned_anticlockwise(const rgb_picture &p, unsigned quarters) {
    rgb_picture out = p;
    for (unsigned q = 0; q < quarters % 4; ++q) {
        rgb_picture in = out;
        out.width = in.height, out.height = in.width;
        for (unsigned y = 0; y < out.height; ++y)
            for (unsigned x = 0; x < out.width; ++x)
                // Anticlockwise: the top row becomes the left column, read upwards.
                std::copy_n(&in.rgb[(size_t(x) * in.width + (in.width - 1 - y)) * in.channels],
                            in.channels, &out.rgb[(size_t(y) * out.width + x) * out.channels]);
    }
    return out;
}

result<rgba_image> decoded_heif(const std::string &path, bool autorotate = true) {
    const bytes file = read_file(path);
    std::optional<result<decoded_picture>> decoded = decode_own_format(file, path, autorotate);
    if (!decoded) return failure("not taken as HEIF");
    if (!*decoded) return decoded->failed();
    return finish_picture(std::move(**decoded), autorotate);
}

struct heif_case {
    std::string name;
    bool alpha;
};

class heif_against_heif_convert : public testing::TestWithParam<heif_case> {};

TEST_P(heif_against_heif_convert, decodes_the_primary_image) {
    const heif_case &c = GetParam();
    ASSERT_NE(std::string(HEIF_ENC), "") << "heif-enc is missing (tools/install-deps test)";
    ASSERT_NE(std::string(HEIF_CONVERT), "") << "heif-convert is missing";
    const std::string heic = make_heic(c.name, c.alpha);
    result<rgba_image> shown = decoded_heif(heic);
    ASSERT_TRUE(shown) << shown.failed().message;
    const rgb_picture reference = heif_convert_view(heic);
    EXPECT_EQ(reference.channels, c.alpha ? 4u : 3u);
    EXPECT_EQ(difference(rgb_of(*shown, reference.channels), reference, heif_tolerance), "");
}

INSTANTIATE_TEST_SUITE_P(heif, heif_against_heif_convert,
                         testing::Values(heif_case{"opaque", false}, heif_case{"alpha", true}),
                         [](const auto &info) { return info.param.name; });

class heif_irot : public testing::TestWithParam<unsigned> {};

// irot turns the image anticlockwise by quarters; --no-autorotate shows it as stored.
TEST_P(heif_irot, turns_the_image_as_its_property_says) {
    const unsigned quarters = GetParam();
    const std::string plain = make_heic("irot_" + std::to_string(quarters), false);
    const std::string turned = test_file("irot_" + std::to_string(quarters) + "_turned.heic");
    const bytes patched = picture_files::heif_with_irot(read_file(plain), quarters);
    ASSERT_FALSE(patched.empty()) << "heif-enc's file is not laid out as expected";
    write_file(turned, patched);
    const rgb_picture stored = heif_convert_view(plain);
    const rgb_picture upright = turned_anticlockwise(stored, quarters);
    // The property is well formed: heif-convert turns the file so too.
    ASSERT_EQ(difference(heif_convert_view(turned), upright, 0), "");
    result<rgba_image> shown = decoded_heif(turned);
    ASSERT_TRUE(shown) << shown.failed().message;
    EXPECT_EQ(difference(rgb_of(*shown), upright, heif_tolerance), "");
    shown = decoded_heif(turned, false);
    ASSERT_TRUE(shown) << shown.failed().message;
    EXPECT_EQ(difference(rgb_of(*shown), stored, heif_tolerance), "");
}

INSTANTIATE_TEST_SUITE_P(heif, heif_irot, testing::Values(1u, 2u, 3u),
                         [](const auto &info) { return "quarters_" + std::to_string(info.param); });

TEST(heif_decoder, refuses_a_stored_size_over_the_limit_before_decoding) {
    bytes file = read_file(make_heic("huge_heif", false));
    // Every ispe (heif-enc writes the coded image's and the shown one's) declares the size.
    auto declare = [&](uint32_t width, uint32_t height) {
        size_t found = 0;
        const std::string_view ispe = "ispe";
        for (auto at = file.begin();
             (at = std::search(at, file.end(), ispe.begin(), ispe.end())) != file.end();
             ++at, ++found) {
            picture_files::set32be(file, size_t(at - file.begin()) + 8, width);
            picture_files::set32be(file, size_t(at - file.begin()) + 12, height);
        }
        ASSERT_GT(found, 0u);
    };
    declare(30000, 20000);
    std::optional<result<decoded_picture>> decoded = decode_own_format(file, "huge.heic", true);
    ASSERT_TRUE(decoded);
    ASSERT_FALSE(*decoded);
    EXPECT_EQ(decoded->failed().message,
              "huge.heic: its 30000x20000 pixels are more than the at most 33554432 that are "
              "made in memory");
    // A side longer than libheif reads at all.
    declare(65000, 20000);
    decoded = decode_own_format(file, "long.heic", true);
    ASSERT_TRUE(decoded);
    ASSERT_FALSE(*decoded);
    EXPECT_EQ(decoded->failed().message, "long.heic: it declares a side longer than 32768 "
                                         "pixels, more than are made in memory");
}

// A burst (heif-enc of three pictures into one file) plays its three images in order, each as
// heif-convert decodes it.
TEST(heif_decoder, a_burst_of_three_plays_three_frames) {
    std::vector<std::string> sources;
    for (int k = 0; k < 3; ++k) {
        sources.push_back(test_file("burst_" + std::to_string(k) + ".png"));
        run({"/usr/bin/python3", PILLOW_PICTURES, "png", sources.back(), "40", "24", "0",
             std::to_string(k)});
    }
    const std::string burst = test_file("burst.heic");
    run({HEIF_ENC, "-q", "90", sources[0], sources[1], sources[2], "-o", burst});
    run({HEIF_CONVERT, burst, test_file("burst_reference.png")});
    media_settings s;
    s.input.path = burst;
    s.fps = 5; // slow enough that no frame is late and passed over
    result<std::unique_ptr<frame_source>> source = open_media(s, real_clock());
    ASSERT_TRUE(source) << source.failed().message;
    EXPECT_FALSE((*source)->still());
    size_t frames = 0;
    while (std::optional<timed_frame> f = (*source)->next()) {
        ASSERT_LT(frames, 3u) << "more frames than images";
        rgba_image image{
            f->view.width, f->view.height,
            bytes(f->view.data, f->view.data + size_t(f->view.width) * f->view.height * 4)};
        const rgb_picture reference =
            pillow_view(test_file("burst_reference-" + std::to_string(frames + 1) + ".png"));
        EXPECT_EQ(difference(rgb_of(image), reference, heif_tolerance), "") << "frame " << frames;
        ++frames;
    }
    EXPECT_EQ(frames, 3u);
    EXPECT_FALSE((*source)->failed());
}

TEST(heif_decoder, avif_is_left_to_ffmpeg) {
    // An AVIF's ftyp: brands avif, mif1, miaf.
    const bytes avif = {0, 0, 0,   28,  'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0,   0,
                        0, 0, 'a', 'v', 'i', 'f', 'm', 'i', 'f', '1', 'm', 'i', 'a', 'f'};
    EXPECT_FALSE(decode_own_format(avif, "picture.avif", true));
}

} // namespace

namespace {

// ---- SVG and JPEG XL, against rsvg-convert and djxl of the same file ----

// The first frame `path` opens as, through the sender's one place that picks decoders.
result<rgba_image> first_frame(const std::string &path, std::optional<picture_size> fit = {}) {
    media_settings s;
    s.input.path = path;
    s.fit = fit;
    result<std::unique_ptr<frame_source>> source = open_media(s, real_clock());
    if (!source) return source.failed();
    std::optional<timed_frame> frame = (*source)->next();
    if (!frame) return failure("no frame");
    rgba_image image{frame->view.width, frame->view.height, {}};
    for (unsigned y = 0; y < image.height; ++y) {
        const uint8_t *row = frame->view.row(y);
        for (unsigned x = 0; x < image.width; ++x) {
            const uint8_t *p = row + size_t(x) * frame->view.channels;
            image.rgba.insert(image.rgba.end(),
                              {p[0], p[1], p[2], frame->view.channels == 4 ? p[3] : uint8_t(255)});
        }
    }
    return image;
}

TEST(svg, renders_as_rsvg_convert_renders_it) {
    const std::string svg = test_file("logo.svg"), png = test_file("logo.rsvg.png");
    std::ofstream(svg) << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"32\">"
                          "<rect width=\"48\" height=\"32\" fill=\"#3080c0\"/>"
                          "<circle cx=\"24\" cy=\"16\" r=\"10.5\" fill=\"#f0a020\"/>"
                          "<path d=\"M2 30 L46 2\" stroke=\"#204010\" stroke-width=\"1.5\"/></svg>";
    ASSERT_NE(std::string(RSVG_CONVERT), "") << "rsvg-convert is missing (tools/install-deps test)";
    run({RSVG_CONVERT, svg, "-o", png});
    result<rgba_image> shown = first_frame(svg);
    ASSERT_TRUE(shown) << shown.failed().message;
    const rgb_picture reference = pillow_view(png);
    EXPECT_EQ(difference(rgb_of(*shown, reference.channels), reference, 1), "");
    // Fitted, it is drawn at the fitted size (three times its own, then a box it fits by
    // height), not scaled as a raster.
    for (auto [box, width, height] : {std::tuple{picture_size{144, 200}, 144u, 96u},
                                      std::tuple{picture_size{500, 64}, 96u, 64u}}) {
        const std::string big = test_file("logo." + std::to_string(width) + ".png");
        run({RSVG_CONVERT, "-w", std::to_string(width), "-h", std::to_string(height), svg, "-o",
             big});
        shown = first_frame(svg, box);
        ASSERT_TRUE(shown) << shown.failed().message;
        const rgb_picture drawn = pillow_view(big);
        EXPECT_EQ(difference(rgb_of(*shown, drawn.channels), drawn, 1), "")
            << width << "x" << height;
    }
}

TEST(jpeg_xl, decodes_as_djxl_decodes_it) {
    const std::string png = test_file("photo.png"), jxl = test_file("photo.jxl"),
                      reference_png = test_file("photo.djxl.png");
    run({"/usr/bin/python3", PILLOW_PICTURES, "png", png, "64", "48", "0"});
    ASSERT_NE(std::string(CJXL), "") << "cjxl or djxl is missing (tools/install-deps test)";
    run({CJXL, png, jxl, "-q", "90"});
    run({DJXL, jxl, reference_png});
    result<rgba_image> shown = first_frame(jxl);
    ASSERT_TRUE(shown) << shown.failed().message;
    const rgb_picture reference = pillow_view(reference_png);
    EXPECT_EQ(difference(rgb_of(*shown, reference.channels), reference, 1), "");
}

} // namespace
