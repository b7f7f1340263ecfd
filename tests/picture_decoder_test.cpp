// The sender's own picture decoders against what a viewer shows: files made with Pillow (and
// libjpeg-turbo's jpegtran), decoded here and by Pillow (which decodes JPEG with libjpeg-turbo,
// as Chromium does), compared pixel by pixel.
#include "colour_maths.h"
#include "jpeg_decoder.h"
#include "picture_decoders.h"
#include "picture_files.h"
#include "run_process.h"
#include "test_files.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>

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

// A picture as RGB rows, the form the references come in.
struct rgb_picture {
    unsigned width = 0, height = 0;
    bytes rgb;
};

// Pillow's view of `path` (upright, sRGB from `icc` when given).
rgb_picture pillow_view(const std::string &path, const std::string &icc = "") {
    const std::string raw = path + ".pillow.rgb";
    std::vector<std::string> argv = {"/usr/bin/python3", PILLOW_PICTURES, "decode", path, raw};
    if (!icc.empty()) argv.push_back(icc);
    std::string size;
    run(argv, &size);
    rgb_picture p;
    std::istringstream(size) >> p.width >> p.height;
    p.rgb = read_file(raw);
    return p;
}

rgb_picture rgb_of(const rgba_image &image) {
    rgb_picture p{image.width, image.height, {}};
    for (size_t i = 0; i < image.rgba.size(); i += 4)
        p.rgb.insert(p.rgb.end(), image.rgba.begin() + long(i), image.rgba.begin() + long(i + 3));
    return p;
}

// Empty when `got` is `want` within `tolerance` levels; else what differs, and where first.
std::string difference(const rgb_picture &got, const rgb_picture &want, int tolerance) {
    if (got.width != want.width || got.height != want.height)
        return "decoded " + std::to_string(got.width) + "x" + std::to_string(got.height) +
               ", the reference is " + std::to_string(want.width) + "x" +
               std::to_string(want.height);
    if (got.rgb.size() != want.rgb.size()) return "the reference holds too few bytes";
    size_t wrong = 0, first = 0;
    int worst = 0;
    for (size_t i = 0; i < got.rgb.size(); ++i) {
        const int d = std::abs(int(got.rgb[i]) - int(want.rgb[i]));
        if (d > tolerance && wrong++ == 0) first = i;
        worst = std::max(worst, d);
    }
    if (!wrong) return "";
    const size_t pixel = first / 3;
    return std::to_string(wrong) + " samples differ by more than " + std::to_string(tolerance) +
           " (at most " + std::to_string(worst) + "); first at " +
           std::to_string(pixel % got.width) + "," + std::to_string(pixel / got.width) +
           " channel " + std::to_string(first % 3) + ": " + std::to_string(got.rgb[first]) +
           ", expected " + std::to_string(want.rgb[first]);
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
        {.name = "display_p3_profile", .display_p3 = true, .tolerance = 1},
        {.name = "display_p3_turned", .orientation = 6, .display_p3 = true, .tolerance = 1},
    };
    for (int o = 1; o <= 8; ++o)
        cases.push_back({.name = "exif_orientation_" + std::to_string(o), .orientation = o});
    return cases;
}

// Makes the case's file; returns its path, and the profile's path in `icc` when it has one.
std::string make_jpeg(const jpeg_case &c, std::string &icc) {
    const std::string path = test_file(c.name + ".jpg");
    run({"/usr/bin/python3", PILLOW_PICTURES, "make", path, "77", "53", c.mode,
         std::to_string(c.subsampling), c.progressive ? "1" : "0", std::to_string(c.orientation),
         "90"});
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
    result<std::unique_ptr<frame_source>> source = open_media(s);
    ASSERT_TRUE(source) << source.failed().message;
    EXPECT_TRUE((*source)->still());
    EXPECT_EQ((*source)->size(), (picture_size{53, 77}));
    std::optional<timed_frame> frame = (*source)->next();
    ASSERT_TRUE(frame);
    rgba_image image{53, 77, bytes(frame->view.data, frame->view.data + 53 * 77 * 4)};
    EXPECT_EQ(difference(rgb_of(image), pillow_view(path), 0), "");
}

} // namespace
