// The library's text: the sender's text pictures behind <fbcanvas/text.h>.
#include <fbcanvas/text.h>

#include "text_render.h"

namespace fbcanvas {

// Copies the public style field by field into the renderer's own, and turns its error result into
// an exception for the library's callers.
text_image text_picture(const std::string &utf8, const text_style &style) {
    ::text_style s;
    s.font = style.font;
    s.size = style.size;
    s.colour = {style.colour.r, style.colour.g, style.colour.b, style.colour.a};
    if (style.background) {
        const colour b = *style.background;
        s.background = text_colour{b.r, b.g, b.b, b.a};
    }
    // Any value but left and centre is drawn as right.
    s.align = style.align == align::left     ? text_align::left
              : style.align == align::centre ? text_align::centre
                                             : text_align::right;
    s.wrap_width = style.width;
    result<rgba_image> drawn = render_text(utf8, s);
    // Only a usage error keeps its kind; the other kinds reach the caller as failure.
    if (!drawn)
        throw error(drawn.failed().kind == error_kind::usage ? error::kind::usage
                                                             : error::kind::failure,
                    drawn.failed().message);
    return {drawn->width, drawn->height, std::move(drawn->rgba)};
}

} // namespace fbcanvas
