// Text as a picture for a canvas: any font the machine has (fontconfig), any script (HarfBuzz
// shaping, right to left where the text says so), anti-aliased; the same pixels that
// fbcanvas-send --text paints.
//
//   #include <fbcanvas/text.h>
//   fbcanvas::text_style s;
//   s.font = "DejaVu Sans:bold", s.size = 48, s.colour = {255, 200, 0};
//   fbcanvas::text_image t = fbcanvas::text_picture("12:45", s);
//   c.paint(t.picture(), 10, 20);   // the coverage as alpha, over what the canvas shows
//
// Errors throw fbcanvas::error (kind usage): a font that fontconfig cannot match, an empty text,
// a size of 0 or above 2048, a picture above 2^25 pixels. Invalid UTF-8 is drawn with U+FFFD.
#pragma once

#include <fbcanvas/canvas.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fbcanvas {

enum class align { left, centre, right };

struct text_style {
    std::string font;   // a pattern as fc-match takes it, or a font file; empty: sans-serif
    unsigned size = 32; // the em, in pixels
    fbcanvas::colour colour{255, 255, 255, 255};
    std::optional<fbcanvas::colour> background; // none: transparent where there is no ink
    fbcanvas::align align = align::left;
    unsigned width = 0; // break lines between words to this width, and be this wide (0: no)
};

// Pixels as red, green, blue, alpha, rows top to bottom.
struct text_image {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgba;
    fbcanvas::picture picture() const { return {width, height, 0, layout::rgba, rgba.data()}; }
};

// The text, lines broken at '\n' (and to the width), drawn in the style.
text_image text_picture(const std::string &utf8, const text_style &style = {});

} // namespace fbcanvas
