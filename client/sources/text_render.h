// Text as a picture: fonts found by fontconfig, shaped by HarfBuzz (with FriBidi's levels, so
// that Arabic and Hebrew run right to left inside any line), rasterised anti-aliased by FreeType,
// colour emoji from their bitmaps scaled to the size.
#pragma once

#include "error.h"
#include "image.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct text_colour {
    uint8_t r = 255, g = 255, b = 255, a = 255;
    bool operator==(const text_colour &) const = default;
};

enum class text_align { left, centre, right };

constexpr unsigned largest_text_size = 2048;
constexpr uint64_t largest_text_picture = uint64_t(1) << 25; // pixels

struct text_style {
    // A fontconfig pattern as fc-match takes it ("DejaVu Sans:bold") or a font file; empty:
    // "sans-serif".
    std::string font;
    unsigned size = 32; // the em, in pixels (1 to largest_text_size)
    text_colour colour{};
    // Without one, the picture is transparent where there is no ink: the text's coverage is its
    // alpha.
    std::optional<text_colour> background;
    text_align align = text_align::left;
    // Lines longer than this many pixels are broken between words (0: only at line feeds). The
    // picture is then this wide, so that the alignment holds inside it.
    unsigned wrap_width = 0;
    // The picture's width and height when set (0: the text's own); lines are aligned inside it
    // and what lies beyond is cut off.
    unsigned box_width = 0, box_height = 0;
};

// Invalid UTF-8 becomes U+FFFD, one for each maximal bad subsequence; tabs become spaces and other
// control characters except line feeds are dropped.
std::u32string decode_text(std::string_view utf8);

// Fonts once matched and opened, so that a moving text (a clock, a ticker, lines from standard
// input) does not look them up for every picture. One renderer is used by one thread at a time.
class text_renderer {
  public:
    ~text_renderer();
    text_renderer(text_renderer &&) noexcept;
    text_renderer &operator=(text_renderer &&) noexcept;

    // Matches the style's font and checks its size: a pattern naming a family that no installed
    // font has is an error, not a silent substitute.
    static result<text_renderer> open(const text_style &style);

    // The text drawn in the style it was opened with. Lines break at '\n' and where wrap_width
    // asks; an empty text is an error unless a box gives the picture its size.
    result<rgba_image> render(std::string_view utf8) const;
    result<rgba_image> render(const std::u32string &text) const;

    // The height of one line (ascent plus descent of the fonts), in pixels.
    unsigned line_height() const;

    const text_style &style() const;

    struct state;

  private:
    explicit text_renderer(std::unique_ptr<state> s);
    std::unique_ptr<state> s;
};

// Both steps in one: for a single picture.
result<rgba_image> render_text(std::string_view utf8, const text_style &style);

// "RRGGBB" or "RRGGBBAA" (an optional leading '#').
std::optional<text_colour> parse_text_colour(std::string_view text);
