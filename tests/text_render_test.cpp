// Text pictures against hb-view (HarfBuzz's own viewer, drawing through cairo) of the same font,
// size and text, and the rules of colour, background, wrapping and bad input.
#include "run_process.h"
#include "text_render.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace {

// The fonts are named by absolute path so that hb-view and the renderer open the very same file.
// They must be installed on the machine, or the comparisons fail.
const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string noto_arabic = "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf";
const std::string noto_devanagari = "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf";
const std::string noto_hebrew = "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf";
const std::string droid_fallback = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

// One channel of coverage, 0 to 255.
struct coverage {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> value;
    // Zero outside the picture lets two pictures of different sizes be compared without bounds
    // checks in the callers.
    uint8_t at(unsigned x, unsigned y) const {
        return x < width && y < height ? value[size_t(y) * width + x] : 0;
    }
};

struct box {
    int left = 0, top = 0, right = -1, bottom = -1; // inclusive; empty when right < left
    bool empty() const { return right < left; }
};

std::ostream &operator<<(std::ostream &o, const box &b) {
    return o << "[" << b.left << ".." << b.right << "] x [" << b.top << ".." << b.bottom << "]";
}

coverage alpha_of(const rgba_image &image) {
    coverage c{image.width, image.height, std::vector<uint8_t>(size_t(image.width) * image.height)};
    for (size_t i = 0; i < c.value.size(); i++)
        c.value[i] = image.rgba[i * 4 + 3];
    return c;
}

// Ink: coverage of at least a quarter, so that the faintest antialiasing fringe does not count.
box ink(const coverage &c, uint8_t threshold = 64) {
    // The box starts inside out, so the first inked pixel sets all four edges. With no ink, right
    // stays at -1 and left at the width, which empty() reports as empty.
    box b{int(c.width), int(c.height), -1, -1};
    for (unsigned y = 0; y < c.height; y++)
        for (unsigned x = 0; x < c.width; x++)
            if (c.at(x, y) >= threshold) {
                b.left = std::min(b.left, int(x)), b.right = std::max(b.right, int(x));
                b.top = std::min(b.top, int(y)), b.bottom = std::max(b.bottom, int(y));
            }
    return b;
}

// The share of coverage that differs: the sum of |a - b| over the sum of max(a, b), with b moved
// by (dx, dy).
double difference(const coverage &a, const coverage &b, int dx = 0, int dy = 0) {
    double differ = 0, total = 0;
    // The two extra columns and rows keep b in view when it is moved up to two pixels right or
    // down.
    const unsigned w = std::max(a.width, b.width) + 2, h = std::max(a.height, b.height) + 2;
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            const int va = a.at(x, y);
            // The position in b is worked out in int, since a move can take it below zero. It is
            // tested before the cast to unsigned, which would turn -1 into a huge number.
            const int bx = int(x) - dx, by = int(y) - dy;
            const int vb = bx < 0 || by < 0 ? 0 : b.at(unsigned(bx), unsigned(by));
            // Weighting by the stronger value makes the share independent of how much empty space
            // surrounds the ink. One pixel of 200 against 150 adds 50 to `differ` and 200 to
            // `total`, a share of 0.25.
            differ += std::abs(va - vb);
            total += std::max(va, vb);
        }
    // Two blank pictures count as equal, so a caller has to check for ink separately or a renderer
    // that draws nothing could match.
    return total > 0 ? differ / total : 0;
}

// The process id keeps programs running at once apart, and the counter keeps the calls within one
// program apart. The file itself is not created here.
std::string temporary_png() {
    static int counter = 0;
    return (std::filesystem::temp_directory_path() /
            ("text_render_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) +
             ".png"))
        .string();
}

// hb-view's drawing, white on transparent, no margin: its alpha is the coverage.
coverage hb_view(const std::string &font, unsigned size, const std::string &text,
                 bool shaped = true) {
    const std::string out = temporary_png();
    std::vector<std::string> argv = {"/usr/bin/hb-view",
                                     "--font-size=" + std::to_string(size),
                                     "--margin=0",
                                     "--background=00000000",
                                     "--foreground=ffffff",
                                     "-O",
                                     "png",
                                     "-o",
                                     out};
    // The fallback shaper maps characters to glyphs without the joining and reordering that Arabic
    // and Devanagari need. It gives a drawing that is wrong on purpose, to compare against.
    if (!shaped) argv.push_back("--shapers=fallback");
    argv.push_back(font);
    argv.push_back(text);
    const process_outcome o = run_process(argv);
    // An ASSERT cannot stand in a function that returns a value, so a failure is recorded here and
    // the code goes on to the load, which has its own check.
    EXPECT_EQ(o.status, 0) << "hb-view failed: " << o.err;
    int w = 0, h = 0, n = 0;
    // The last argument asks for four channels whatever the file holds, so alpha is at offset 3 of
    // each pixel; `n` receives the file's own channel count and is not used.
    uint8_t *pixels = stbi_load(out.c_str(), &w, &h, &n, 4);
    // Removed before the result is looked at, so that the file goes away whether or not it could
    // be read.
    std::filesystem::remove(out);
    coverage c;
    if (!pixels) {
        ADD_FAILURE() << "cannot read hb-view's picture";
        return c;
    }
    c.width = unsigned(w), c.height = unsigned(h);
    for (size_t i = 0; i < size_t(w) * size_t(h); i++)
        c.value.push_back(pixels[i * 4 + 3]);
    stbi_image_free(pixels);
    return c;
}

coverage ours(const std::string &font, unsigned size, const std::string &text) {
    text_style style;
    style.font = font, style.size = size;
    auto picture = render_text(text, style);
    if (!picture) {
        ADD_FAILURE() << "render_text failed: " << picture.failed().message;
        // The empty coverage has no ink, so a caller that asserts ink stops there too, after the
        // renderer's own message has been recorded.
        return {};
    }
    return alpha_of(*picture);
}

// `font` points at one of the path constants above, which live as long as the program, so a case
// can be copied freely.
struct reference_case {
    const char *name;
    const std::string *font;
    unsigned size;
    const char *text;
    bool shaped_reference; // false: hb-view without shaping, which must not match
};

// Both put each glyph on a whole pixel and rasterise unhinted outlines, so only rounding inside
// the rasterisers differs (about 1% here); a wrong glyph, order or join differs by far more.
constexpr double coverage_tolerance = 0.03;

// Each case is drawn twice, by the renderer and by hb-view, and the two coverages are compared.
// Cases with `shaped_reference` false turn the verdict round and show that the comparison can
// fail.
class against_hb_view : public testing::TestWithParam<reference_case> {};

TEST_P(against_hb_view, ink_box_and_coverage) {
    const reference_case &c = GetParam();
    const coverage mine = ours(*c.font, c.size, c.text);
    const coverage theirs = hb_view(*c.font, c.size, c.text, c.shaped_reference);
    const box a = ink(mine), b = ink(theirs);
    ASSERT_FALSE(a.empty()) << "no ink drawn";
    ASSERT_FALSE(b.empty()) << "hb-view drew no ink";
    const bool box_close = std::abs(a.left - b.left) <= 1 && std::abs(a.right - b.right) <= 1 &&
                           std::abs(a.top - b.top) <= 1 && std::abs(a.bottom - b.bottom) <= 1;
    // No shift is given, so the text must also stand at the same place in both pictures, not
    // merely look the same.
    const double d = difference(mine, theirs);
    if (c.shaped_reference) {
        EXPECT_TRUE(box_close) << "ink " << a << ", hb-view's " << b;
        EXPECT_LE(d, coverage_tolerance) << "share of coverage that differs from hb-view's";
    } else {
        // One sign of difference is enough here: either an edge of the box is off by more than a
        // pixel or the coverage is beyond the tolerance. If both were close, the limits would be
        // too loose to notice missing shaping.
        EXPECT_FALSE(box_close && d <= coverage_tolerance)
            << "an unshaped drawing passed as the same: ink " << a << " vs " << b
            << ", coverage differs by " << d;
    }
}

INSTANTIATE_TEST_SUITE_P(
    lines, against_hb_view,
    testing::Values(
        reference_case{"latin_kerning", &dejavu, 32, "AVATAR Waffle office", true},
        reference_case{"latin_small", &dejavu, 13, "The quick brown fox, 12:45", true},
        reference_case{"arabic", &noto_arabic, 40, "مرحبا بالعالم", true},
        reference_case{"arabic_unshaped_fails", &noto_arabic, 40, "مرحبا بالعالم", false},
        reference_case{"hebrew", &noto_hebrew, 36, "שלום עולם", true},
        reference_case{"devanagari", &noto_devanagari, 40, "नमस्ते दुनिया", true},
        reference_case{"devanagari_unshaped_fails", &noto_devanagari, 40, "क्षत्रिय", false}),
    [](const auto &info) { return std::string(info.param.name); });

// Glyphs that the font lacks come from another font that has them, as drawn by that font.
struct fallback_case {
    const char *name;
    const char *text;
    const std::string *font_that_has_them;
};

// The text is drawn by the renderer with a font that lacks its glyphs, and by hb-view directly
// with the font expected to supply them.
class fallback : public testing::TestWithParam<fallback_case> {};

TEST_P(fallback, draws_what_the_font_that_has_the_glyphs_draws) {
    const fallback_case &c = GetParam();
    const coverage mine = ours("DejaVu Sans", 40, c.text);
    const coverage theirs = hb_view(*c.font_that_has_them, 40, c.text);
    const box a = ink(mine), b = ink(theirs);
    ASSERT_FALSE(a.empty());
    // Only the sizes of the boxes are compared, because the two pictures are laid out for
    // different main fonts and the ink may start at different places.
    EXPECT_NEAR(a.right - a.left, b.right - b.left, 1) << a << " vs " << b;
    EXPECT_NEAR(a.bottom - a.top, b.bottom - b.top, 1) << a << " vs " << b;
    // Moves hb-view's ink so that the top left corners of both boxes meet. With a.left 3 and
    // b.left 1, it moves two pixels to the right.
    EXPECT_LE(difference(mine, theirs, a.left - b.left, a.top - b.top), coverage_tolerance);
}

INSTANTIATE_TEST_SUITE_P(missing_glyphs, fallback,
                         testing::Values(fallback_case{"devanagari", "नमस्ते", &noto_devanagari},
                                         fallback_case{"cjk", "日本語の文字", &droid_fallback}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(text_picture, mixed_directions_put_the_arabic_run_right_to_left_inside_a_latin_line) {
    // The Arabic word alone, and in a Latin line: its glyphs keep their order and joins.
    text_style style;
    style.font = noto_arabic, style.size = 40;
    const coverage word = alpha_of(*render_text("مرحبا", style));
    const coverage line = alpha_of(*render_text("abc مرحبا", style));
    const box w = ink(word), l = ink(line);
    ASSERT_FALSE(w.empty());
    // The word is the line's right end, drawn as alone; abc stands to its left.
    const int dx = l.right - w.right;
    // Two copies of the line are split at the column just before the word's left edge. If the
    // word's ink spans 2 to 90 and the line's ends at 160, dx is 70 and the split is at 71:
    // columns 0 to 70 are cleared in `arabic`, the rest in `latin`. Moving `arabic` by -70 then
    // lays it over the lone word.
    coverage arabic = line, latin = line;
    for (unsigned y = 0; y < line.height; y++)
        for (unsigned x = 0; x < line.width; x++)
            (int(x) < w.left + dx - 1 ? arabic : latin).value[size_t(y) * line.width + x] = 0;
    // The run starts a fraction of a pixel elsewhere than the word alone, so its glyphs round to
    // other whole pixels; the reversed or unjoined word differs by far more (0.8).
    EXPECT_LE(difference(word, arabic, -dx, 0), 0.15) << "the Arabic run";
    EXPECT_FALSE(ink(latin).empty()) << "nothing left of the Arabic run";
    EXPECT_LT(ink(latin).right, w.left + dx);
}

TEST(text_picture, colour_emoji_come_in_colour_at_the_size) {
    text_style style;
    style.font = "DejaVu Sans", style.size = 64;
    auto picture = render_text("\xF0\x9F\x98\x80", style); // grinning face
    ASSERT_TRUE(picture) << picture.failed().message;
    const box b = ink(alpha_of(*picture));
    ASSERT_FALSE(b.empty());
    // The box edges are inclusive, hence the + 1. An emoji need not fill its size exactly, so 54
    // to 74 pixels pass.
    EXPECT_NEAR(b.right - b.left + 1, 64, 10) << b;
    EXPECT_NEAR(b.bottom - b.top + 1, 64, 10) << b;
    // One opaque pixel with strong red and weak blue is enough. A glyph drawn as grey coverage has
    // equal channels and cannot meet both conditions.
    bool coloured = false;
    for (size_t i = 0; i < picture->rgba.size(); i += 4)
        coloured = coloured || (picture->rgba[i + 3] == 255 && picture->rgba[i + 2] < 100 &&
                                picture->rgba[i] > 200); // the yellow face
    EXPECT_TRUE(coloured) << "no yellow pixel";
}

TEST(text_picture, colour_with_coverage_as_alpha_and_over_a_background) {
    text_style style;
    style.font = dejavu, style.size = 24;
    // Coverage must not depend on the colour, so this drawing in the default colour gives the
    // expected alpha for both drawings that follow.
    const coverage c = alpha_of(*render_text("Ag", style));
    style.colour = {200, 40, 10, 255};
    auto plain = render_text("Ag", style);
    ASSERT_TRUE(plain);
    style.background = text_colour{0, 0, 128, 255};
    auto over = render_text("Ag", style);
    ASSERT_TRUE(over);
    // The loop below uses one index for all three pictures, which names the same pixel only if
    // their rows are equally long.
    ASSERT_EQ(plain->width, c.width);
    ASSERT_EQ(over->width, c.width);
    size_t wrong_plain = 0, wrong_over = 0;
    for (size_t i = 0; i < c.value.size(); i++) {
        const unsigned a = c.value[i];
        const uint8_t *p = &plain->rgba[i * 4], *q = &over->rgba[i * 4];
        // Alpha must match exactly everywhere, but the colour bytes matter only where something is
        // drawn.
        if (p[3] != a || (a && (p[0] != 200 || p[1] != 40 || p[2] != 10))) wrong_plain++;
        // Over an opaque background: (text * a + background * (255 - a)) / 255, rounded.
        auto mix = [a](unsigned t, unsigned b) { return (t * a + b * (255 - a) + 127) / 255; };
        // At coverage 128, red 200 over 0 gives (25600 + 127) / 255 = 100, and blue 10 over 128
        // gives 69. One step either way is allowed for another way of rounding. The casts to int
        // keep a negative difference from wrapping round as unsigned.
        if (q[3] != 255 || std::abs(int(q[0]) - int(mix(200, 0))) > 1 ||
            std::abs(int(q[1]) - int(mix(40, 0))) > 1 ||
            std::abs(int(q[2]) - int(mix(10, 128))) > 1)
            wrong_over++;
    }
    EXPECT_EQ(wrong_plain, 0u) << "pixels not the text colour with the coverage as alpha";
    EXPECT_EQ(wrong_over, 0u) << "pixels not the blend of text and background";
}

TEST(text_picture, lines_stack_and_align) {
    text_style style;
    style.font = dejavu, style.size = 20;
    // The renderer is opened only to ask for its line height, from which the expected height of
    // two lines is worked out. Alignment does not enter into it, so one value serves all three
    // rounds.
    auto one = text_renderer::open(style);
    ASSERT_TRUE(one);
    const unsigned line = one->line_height();
    for (text_align align : {text_align::left, text_align::centre, text_align::right}) {
        style.align = align;
        auto picture = render_text("Wide first line\nab", style);
        ASSERT_TRUE(picture);
        // The height may fall one pixel short of two lines through rounding, and may exceed them
        // by the text size plus two. With a line height of 24 and size 20, 47 to 70 passes.
        EXPECT_GE(picture->height, 2 * line - 1);
        EXPECT_LE(picture->height, 2 * line + 2 + unsigned(style.size));
        coverage c = alpha_of(*picture);
        coverage second = c;
        // Blanks the rows of the first line, which is the wider one and would otherwise set the
        // box. What is left is the ink of "ab", the line that alignment moves.
        std::fill(second.value.begin(), second.value.begin() + long(c.width) * line, 0);
        const box b = ink(second);
        const int width = int(c.width);
        if (align == text_align::left) {
            EXPECT_LE(b.left, 3) << b;
        } else if (align == text_align::right) {
            // The last column is width - 1, so this allows the same gap of three pixels as on the
            // left: in a picture 150 wide, ink must reach column 146.
            EXPECT_GE(b.right, width - 4) << b;
        } else {
            EXPECT_NEAR((b.left + b.right) / 2.0, width / 2.0, 3) << b;
        }
    }
}

TEST(text_picture, wraps_between_words_to_the_width) {
    text_style style;
    style.font = dejavu, style.size = 20, style.wrap_width = 120;
    auto picture = render_text("one two three four five six seven", style);
    ASSERT_TRUE(picture);
    // A wrapped picture is as wide as the wrap width itself, even where no line fills it.
    EXPECT_EQ(picture->width, 120u);
    auto r = text_renderer::open(style);
    // Whole lines only, since the division drops any remainder. Seven words at this size cannot
    // fit in fewer than three lines of 120 pixels.
    const unsigned lines = picture->height / r->line_height();
    EXPECT_GE(lines, 3u);
    // No word is cut: each line's ink ends before the right edge.
    const box b = ink(alpha_of(*picture), 1);
    EXPECT_LT(b.right, 120);
    // One word wider than the width is broken inside it rather than overflowing.
    auto long_word = render_text("abcdefghijklmnopqrstuvwxyz", style);
    ASSERT_TRUE(long_word);
    // More than one line height, with a pixel to spare for rounding, shows that the single word
    // went on to a second line.
    EXPECT_GT(long_word->height, r->line_height() + 1);
}

// `message_part` must occur in the error message, so that a case cannot pass by being refused for
// some other reason.
struct bad_input_case {
    const char *name;
    std::string font;
    unsigned size;
    std::string text;
    const char *message_part;
};

class refused : public testing::TestWithParam<bad_input_case> {};

TEST_P(refused, with_a_usage_error_naming_it) {
    const bad_input_case &c = GetParam();
    text_style style;
    style.font = c.font, style.size = c.size;
    auto picture = render_text(c.text, style);
    // The picture's size is read only when the assertion fails, which is when there is a picture.
    ASSERT_FALSE(picture) << "drawn " << picture->width << "x" << picture->height;
    EXPECT_EQ(picture.failed().kind, error_kind::usage);
    EXPECT_NE(picture.failed().message.find(c.message_part), std::string::npos)
        << picture.failed().message;
}

// The sizes lie just outside both ends of the range that the message names. A text of line feeds
// alone is refused as empty, like one with no characters.
INSTANTIATE_TEST_SUITE_P(bad_input, refused,
                         testing::Values(bad_input_case{"size_0", "", 0, "x", "1 to 2048"},
                                         bad_input_case{"size_2049", "", 2049, "x", "1 to 2048"},
                                         bad_input_case{"unknown_family", "No Such Font Family", 20,
                                                        "x", "No Such Font Family"},
                                         bad_input_case{"missing_file", "/nonexistent/font.ttf", 20,
                                                        "x", "/nonexistent/font.ttf"},
                                         bad_input_case{"empty_text", "", 20, "", "empty"},
                                         bad_input_case{"only_line_feeds", "", 20, "\n\n", "empty"},
                                         bad_input_case{"too_many_pixels", "", 2048,
                                                        std::string(600, 'W'), "33554432"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct utf8_case {
    const char *name;
    std::string bytes;
    std::u32string expected;
};

class decoding : public testing::TestWithParam<utf8_case> {};

// Compared inside EXPECT_TRUE, so a failure names the case but does not print the two strings.
TEST_P(decoding, replaces_each_bad_sequence) {
    EXPECT_TRUE(decode_text(GetParam().bytes) == GetParam().expected);
}

// A sequence cut short gives one U+FFFD for all its valid leading bytes: E2 82 at the end gives
// one. Bytes that cannot belong to any valid sequence give one each, so C0 AF gives two and the
// surrogate ED A0 80 three. A tab becomes a space, the other controls and the carriage return
// vanish, and the line feed stays.
INSTANTIATE_TEST_SUITE_P(
    utf8, decoding,
    testing::Values(utf8_case{"ascii_and_line_feed", "ab\ncd", U"ab\ncd"},
                    utf8_case{"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                              U"\u00E9\u20AC\U0001F600"},
                    utf8_case{"stray_continuation", "a\x80z", U"a\uFFFDz"},
                    utf8_case{"overlong", "\xC0\xAF!", U"\uFFFD\uFFFD!"},
                    utf8_case{"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
                    utf8_case{"truncated_at_end", "ok\xE2\x82", U"ok\uFFFD"},
                    utf8_case{"truncated_before_ascii", "\xF0\x9F\x98z", U"\uFFFDz"},
                    utf8_case{"above_10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
                    utf8_case{"tab_and_controls",
                              "a\tb\x01\x7F"
                              "c\r",
                              U"a bc"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(text_picture, invalid_utf8_is_drawn_with_replacement_characters) {
    text_style style;
    style.font = dejavu, style.size = 20;
    // The literal is split because `b` is a hex digit and would otherwise be read as part of the
    // escape. EF BF BD below is U+FFFD written in UTF-8, so both calls must draw the same three
    // characters.
    auto bad = render_text("a\xFF"
                           "b",
                           style);
    auto replaced = render_text("a\xEF\xBF\xBD"
                                "b",
                                style);
    ASSERT_TRUE(bad);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(bad->rgba, replaced->rgba);
}

// The leading # is optional, and six digits mean opaque: ff8000 gives 255, 128, 0 with alpha 255.
// Three or seven digits are refused, as is a letter that is not a hex digit.
TEST(text_colour_parse, six_or_eight_hex_digits) {
    EXPECT_EQ(parse_text_colour("ff8000"), (text_colour{255, 128, 0, 255}));
    EXPECT_EQ(parse_text_colour("#11223344"), (text_colour{0x11, 0x22, 0x33, 0x44}));
    EXPECT_FALSE(parse_text_colour("fff"));
    EXPECT_FALSE(parse_text_colour("gg0000"));
    EXPECT_FALSE(parse_text_colour("ff00001"));
}

} // namespace
