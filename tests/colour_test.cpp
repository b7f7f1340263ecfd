// Colour to sRGB: a Display P3 picture, a PNG's gAMA of 1/1.8 and a cHRM, against the colour-space
// maths written out in the test; untagged pictures unchanged; alpha and row padding untouched.
#include "colour.h"
#include "colour_maths.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace colour_maths;
using rgb = std::array<uint8_t, 3>;

// 25 x 5 is 125 pixels, one for each of the 5 x 5 x 5 level mixes in sample_picture(). With more
// pixels, the blue index i / 25 would run past the five levels.
constexpr unsigned width = 25, height = 5, padding = 12;
// Rows start 112 bytes apart, 100 of pixels and 12 of padding, so code that took the rows as
// tightly packed would go wrong from row 1 on.
constexpr size_t stride = width * 4 + padding;
constexpr uint8_t pad = 0x5A;
constexpr int tolerance = 2; // levels

// Every mix of five levels in red, green and blue, with alpha varying; padding after each row.
std::vector<uint8_t> sample_picture() {
    constexpr uint8_t levels[5] = {0, 64, 128, 200, 255};
    std::vector<uint8_t> p(stride * height, pad);
    for (unsigned i = 0; i < width * height; ++i) {
        uint8_t *px = &p[(i / width) * stride + (i % width) * 4];
        // The index is read as three digits in base 5, red changing fastest: pixel 37 has the
        // digits 2, 2, 1 and so the colour 128, 128, 64.
        px[0] = levels[i % 5], px[1] = levels[i / 5 % 5], px[2] = levels[i / 25];
        // The cast wraps at 256, so pixel 7 gets 259 - 256 = 3. As 37 is odd, the 125 alphas all
        // differ, and one moved to another pixel would show.
        px[3] = uint8_t(i * 37);
    }
    return p;
}

// One row of the conversion table. info is a function, so a profile is built when the test body
// calls it and not while the suite is being registered; expected maps a sample pixel to the one
// wanted after conversion.
struct colour_case {
    std::string name;
    std::function<colour_info()> info;
    std::function<rgb(const rgb &)> expected;
};

// gAMA holds the encoding exponent, so 1/1.8 is undone by raising to 1.8: a stored 0.5 is about
// 0.287 of full light.
double gamma_18(double v) {
    return std::pow(v, 1.8);
}
double gamma_22(double v) {
    return std::pow(v, 2.2);
}

std::vector<colour_case> colour_cases() {
    return {
        {"display_p3_profile", [] { return colour_info{.icc = display_p3_profile()}; },
         [](const rgb &p) { return to_srgb8(p, display_p3, srgb_to_linear); }},
        {"png_gama_1_over_1_8", [] { return colour_info{.gamma = 1 / 1.8}; },
         [](const rgb &p) { return to_srgb8(p, srgb, gamma_18); }},
        {"png_gama_1_over_2_2_with_p3_chrm",
         [] { return colour_info{.gamma = 1 / 2.2, .chrm = display_p3}; },
         [](const rgb &p) { return to_srgb8(p, display_p3, gamma_22); }},
        {"profile_wins_over_gama",
         [] {
             // The gamma and primaries given here contradict the profile, so using either of them
             // in its place would move the result away from the expected one.
             return colour_info{display_p3_profile(), 1 / 1.8, srgb};
         },
         [](const rgb &p) { return to_srgb8(p, display_p3, srgb_to_linear); }},
        {"untagged_is_srgb", [] { return colour_info{}; }, [](const rgb &p) { return p; }},
    };
}

// Checks every pixel of `converted` against `expected` of the sample's pixel, and that alpha and
// padding stayed.
void expect_converted(const std::vector<uint8_t> &converted,
                      const std::function<rgb(const rgb &)> &expected) {
    // sample_picture() gives the same bytes on every call, so the original can be rebuilt here
    // although the conversion overwrote the caller's buffer.
    const std::vector<uint8_t> before = sample_picture();
    int worst = 0, bad = 0;
    std::ostringstream first;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const size_t at = y * stride + x * 4;
            const rgb want = expected({before[at], before[at + 1], before[at + 2]});
            for (int c = 0; c < 3; ++c) {
                const int off = std::abs(int(converted[at + c]) - int(want[c]));
                worst = std::max(worst, off);
                // bad++ runs only for a channel that is out of tolerance, so bad counts them all
                // while the text describes just the first.
                if (off > tolerance && bad++ == 0)
                    first << "(" << int(before[at]) << "," << int(before[at + 1]) << ","
                          << int(before[at + 2]) << ") channel " << c << ": expected "
                          << int(want[c]) << ", got " << int(converted[at + c]);
            }
            // A failed ASSERT leaves this function only; the calling test goes on, and the
            // function has to return void.
            ASSERT_EQ(converted[at + 3], before[at + 3]) << "alpha changed at " << x << "," << y;
        }
        for (size_t i = width * 4; i < stride; ++i)
            ASSERT_EQ(converted[y * stride + i], pad) << "row padding written in row " << y;
    }
    EXPECT_EQ(bad, 0) << bad << " channels more than " << tolerance << " levels off, first "
                      << first.str() << "; worst " << worst;
}

class to_srgb_case : public testing::TestWithParam<colour_case> {};

TEST_P(to_srgb_case, matches_the_colour_maths_within_two_levels) {
    std::vector<uint8_t> picture = sample_picture();
    outcome converted = to_srgb(GetParam().info(), picture.data(), width, height, stride);
    ASSERT_TRUE(converted) << converted.failed().message;
    expect_converted(picture, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(colour, to_srgb_case, testing::ValuesIn(colour_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(colour, a_display_p3_red_is_outside_srgb_and_clipped_to_its_red) {
    // The maths itself, as a check on the test's expectations: P3's red has negative green and
    // blue in sRGB, and its mid-grey stays grey.
    EXPECT_EQ(to_srgb8({255, 0, 0}, display_p3, srgb_to_linear), (rgb{255, 0, 0}));
    // Both spaces share white and transfer curve, so equal channels stay equal and decoding then
    // encoding gives 128 back.
    EXPECT_EQ(to_srgb8({128, 128, 128}, display_p3, srgb_to_linear), (rgb{128, 128, 128}));
    // Red comes out below 0 and green above 1 in linear sRGB; the clamp in linear_to_srgb() turns
    // them into 0 and 255.
    const rgb green = to_srgb8({0, 255, 0}, display_p3, srgb_to_linear);
    EXPECT_EQ(green[1], 255);
    EXPECT_EQ(green[0], 0);
}

TEST(colour, one_converter_alternating_between_two_streams_converts_each_as_its_own) {
    srgb_converter converter;
    const colour_info p3{.icc = display_p3_profile()};
    const colour_info png{.gamma = 1 / 1.8};
    // Two rounds give the order P3, PNG, P3, P3, PNG, P3, so the converter meets both a change of
    // stream and a repeat of the last one.
    for (int round = 0; round < 2; ++round) {
        for (const colour_info *info : {&p3, &png, &p3}) {
            std::vector<uint8_t> picture = sample_picture();
            outcome converted = converter.convert(*info, picture.data(), width, height, stride);
            ASSERT_TRUE(converted) << converted.failed().message;
            if (info == &p3)
                expect_converted(
                    picture, [](const rgb &p) { return to_srgb8(p, display_p3, srgb_to_linear); });
            else
                expect_converted(picture, [](const rgb &p) { return to_srgb8(p, srgb, gamma_18); });
        }
    }
}

TEST(colour, a_profile_that_cannot_be_read_is_a_failure_and_the_pixels_stay) {
    // Longer than the 128-byte ICC header, but without the signature that header must carry.
    std::vector<uint8_t> garbage(200, 0x33);
    std::vector<uint8_t> picture = sample_picture();
    outcome converted = to_srgb(colour_info{.icc = garbage}, picture.data(), width, height, stride);
    ASSERT_FALSE(converted) << "a profile of 200 bytes of 0x33 was applied";
    EXPECT_NE(converted.failed().message.find("profile"), std::string::npos)
        << converted.failed().message;
    EXPECT_EQ(picture, sample_picture());
}

TEST(colour, a_grey_profile_on_rgb_pixels_is_passed_over_as_browsers_do) {
    cmsToneCurve *curve = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE grey = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    const std::vector<uint8_t> bytes = profile_bytes(grey);
    std::vector<uint8_t> picture = sample_picture();
    outcome converted = to_srgb(colour_info{.icc = bytes}, picture.data(), width, height, stride);
    ASSERT_TRUE(converted) << converted.failed().message;
    EXPECT_EQ(picture, sample_picture());
}

} // namespace
