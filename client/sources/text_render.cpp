/*
 * Turns UTF-8 text into an RGBA picture. text_renderer::open finds the font and its fallbacks
 * through fontconfig, loads the primary face and stores its line metrics in a state object that
 * the renderer owns. Each render decodes the text, splits it at line feeds, wraps each paragraph,
 * cuts every line into runs of one face, script and direction, shapes them with HarfBuzz and draws
 * the glyphs with FreeType, laying the background under them last. Positions are in 1/64 pixel
 * until a glyph is drawn. Faces opened and fallbacks chosen stay in the state, so later renders
 * reuse them.
 */
#include "text_render.h"

#include "fit.h"

#include <fontconfig/fontconfig.h>
#include <fribidi.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace {

// fontconfig's own state is shared by the process; loading it is serialised here.
std::mutex fontconfig_lock;

// stat follows symbolic links, so a link to a font file counts. A directory, or a path that stat
// cannot reach, does not.
bool is_file(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One face of a font file, open twice: HarfBuzz's for shaping and metrics, FreeType's for ink.
struct font_face {
    std::string file;
    int index = 0;
    FT_Face ft = nullptr;
    hb_font_t *hb = nullptr;
    bool bitmap_only = false; // colour emoji: fixed-size bitmaps, scaled to the size
    double bitmap_scale = 1;  // from the chosen strike to the size

    ~font_face() {
        if (hb) hb_font_destroy(hb);
        if (ft) FT_Done_Face(ft);
    }
};

// HarfBuzz shapes with one font, one script and one direction at a time, so a line is cut wherever
// one of them changes. An odd level reads right to left, an even one left to right. The face is
// borrowed from state::faces.
struct run {
    size_t start = 0, length = 0; // code points of the line
    font_face *face = nullptr;
    hb_script_t script = HB_SCRIPT_COMMON;
    FriBidiLevel level = 0;
};

// Shapes run `r` of `line` into `buffer`, in the context of the whole line; returns the number
// of glyphs.
unsigned shape(hb_buffer_t *buffer, const std::u32string &line, const run &r) {
    // Clearing also forgets the direction, script and language of the run before, which is why
    // they are set again below for each run.
    hb_buffer_clear_contents(buffer);
    // The whole line is handed over with the run marked inside it, so letters that join, as in
    // Arabic, take the right form at a run's edges. Each glyph's cluster is then an index into the
    // line, not into the run, and advances() relies on that.
    hb_buffer_add_utf32(buffer, reinterpret_cast<const uint32_t *>(line.data()), int(line.size()),
                        unsigned(r.start), int(r.length));
    hb_buffer_set_direction(buffer, r.level % 2 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer, r.script);
    // Fills in what is still unset, here the language, which HarfBuzz takes from the process's
    // locale. The direction and script set above stay.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(r.face->hb, buffer, nullptr, 0);
    return hb_buffer_get_length(buffer);
}

// `id` is a glyph index within `face`, not a code point, so it means nothing with another face.
// The face belongs to the state, and a layout must not outlive it.
struct placed_glyph {
    font_face *face;
    unsigned id;
    int64_t x, y; // origin in 1/64 pixel, y down from the line's baseline
};

// Glyphs stand in visual order, left to right, whatever the direction of the text. The width is
// the sum of the advances, so ink may reach a little past either end.
struct line_layout {
    std::vector<placed_glyph> glyphs;
    int64_t width = 0; // 1/64 pixel
};

// True for characters that must stay in the face of the character before them. If an accent or a
// joiner went to another font, the run would be cut there and HarfBuzz could no longer combine the
// two into one glyph.
bool is_mark_or_joiner(hb_codepoint_t c) {
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_FORMAT: return true;
    default: break;
    }
    // Skin tone modifiers (1F3FB to 1F3FF) are symbols by category, so the switch above lets them
    // through and they have to be named here.
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0020 && c <= 0xE007F);
}

// Whether a line may end between `c` and `next`. The break comes after `c`, so a hyphen stays on
// the upper line. Either side being wide is enough, which also allows a break between a Latin word
// and an ideograph. At the end of a paragraph wrap() passes 0 as `next`.
bool breaks_after(char32_t c, char32_t next) {
    if (c == ' ' || c == 0x3000 || c == '-' || c == 0x200B) return true;
    // Between ideographs (and kana) a line may break anywhere.
    auto wide = [](char32_t u) {
        return (u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) ||
               (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFFEF) ||
               (u >= 0x20000 && u <= 0x3FFFF);
    };
    return wide(c) || wide(next);
}

// a * b / 255, rounded to nearest without a division, for factors of 0 to 255. For 255 and 127: t
// is 32385 + 128 = 32513, t >> 8 is 127, and 32640 >> 8 gives 127 again, so multiplying by 255
// changes nothing.
uint8_t mul255(unsigned a, unsigned b) {
    const unsigned t = a * b + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

// Straight-alpha OVER of one colour onto one pixel.
void over(uint8_t *d, unsigned r, unsigned g, unsigned b, unsigned a) {
    if (a == 0) return;
    const unsigned da = d[3];
    // An opaque source hides the old pixel, and a fully transparent old pixel has no colour worth
    // mixing in, so both cases copy.
    if (a == 255 || da == 0) {
        d[0] = uint8_t(r), d[1] = uint8_t(g), d[2] = uint8_t(b), d[3] = uint8_t(a);
        return;
    }
    const unsigned keep = mul255(da, 255 - a); // what shows of the old pixel, in 255ths
    // Not zero here, since `a` is above 0, so the divisions below are defined. Half-transparent
    // white (a = 128) on opaque black: keep is 127, out_a 255, and each channel becomes (255 * 128
    // + 127) / 255 = 128.
    const unsigned out_a = a + keep;
    // Mixing a colour with itself gives the same colour, so where glyphs of one colour overlap,
    // just the alpha needs work.
    if (d[0] != r || d[1] != g || d[2] != b) {
        d[0] = uint8_t((r * a + d[0] * keep + out_a / 2) / out_a);
        d[1] = uint8_t((g * a + d[1] * keep + out_a / 2) / out_a);
        d[2] = uint8_t((b * a + d[2] * keep + out_a / 2) / out_a);
    }
    d[3] = uint8_t(out_a);
}

// Declared ahead because state::face_for calls it, while its definition further down needs
// match_pattern.
FcFontSet *match_emoji();

} // namespace

// Everything a renderer keeps between renders. It owns the FreeType library, the fontconfig sets
// and the faces; `primary` and the pointers in `chosen` are borrowed from `faces`, where a face
// stays until the state goes.
struct text_renderer::state {
    text_style style;
    FT_Library library = nullptr;
    FcFontSet *candidates = nullptr;       // the pattern's fonts, best first, for missing glyphs
    FcFontSet *emoji_candidates = nullptr; // looked up at the first emoji
    std::vector<std::unique_ptr<font_face>> faces;
    font_face *primary = nullptr;
    std::unordered_map<char32_t, font_face *> chosen; // the face of each code point
    int64_t ascent = 0, descent = 0, gap = 0;         // 1/64 pixel, of the primary face

    ~state() {
        // The faces must go before the library: FT_Done_FreeType releases the faces still open,
        // and their destructors would then release them a second time.
        faces.clear();
        if (candidates) FcFontSetDestroy(candidates);
        if (emoji_candidates) FcFontSetDestroy(emoji_candidates);
        if (library) FT_Done_FreeType(library);
    }

    // Returns the face already open for this file and index, or opens it and keeps it. The pointer
    // stays valid as `faces` grows, because the vector holds owning pointers and the faces
    // themselves do not move. On a failure the half-built face is released on return and is not
    // kept.
    result<font_face *> open_face(const std::string &file, int index) {
        for (auto &f : faces)
            if (f->file == file && f->index == index) return f.get();
        auto face = std::make_unique<font_face>();
        face->file = file, face->index = index;
        if (FT_New_Face(library, file.c_str(), index, &face->ft) != 0) {
            face->ft = nullptr;
            return failure("cannot open the font file '" + file + "'");
        }
        hb_blob_t *blob = hb_blob_create_from_file_or_fail(file.c_str());
        if (!blob) return failure("cannot read the font file '" + file + "'");
        hb_face_t *hbface = hb_face_create(blob, unsigned(index));
        // The face holds its own reference to the blob, and the font one to the face, so dropping
        // ours here and below leaves `hb` as the sole owner of both.
        hb_blob_destroy(blob);
        face->hb = hb_font_create(hbface);
        hb_face_destroy(hbface);
        // With this scale HarfBuzz answers in 1/64 pixel, the unit FreeType uses as well: a size
        // of 40 gives 2560 units to the em.
        const int scale = int(style.size) * 64;
        hb_font_set_scale(face->hb, scale, scale);
        if (FT_IS_SCALABLE(face->ft)) {
            if (FT_Set_Pixel_Sizes(face->ft, 0, style.size) != 0)
                return failure("cannot scale the font '" + file + "'");
        } else if (face->ft->num_fixed_sizes > 0) {
            // The strike nearest above the size (or the largest), scaled down to it.
            int best = 0;
            for (int i = 0; i < face->ft->num_fixed_sizes; i++) {
                const long p = face->ft->available_sizes[i].y_ppem,
                           b = face->ft->available_sizes[best].y_ppem;
                const long want = long(style.size) * 64;
                // While the best is too small, any larger strike replaces it; once it is large
                // enough, just a smaller one that still suffices does. For size 72 (want = 4608)
                // and strikes of 64, 109 and 128 pixels, 64 gives way to 109, and 128 is then
                // passed over.
                if ((b < want && p > b) || (p >= want && p < b)) best = i;
            }
            if (FT_Select_Size(face->ft, best) != 0)
                return failure("cannot choose a size of the font '" + file + "'");
            face->bitmap_only = true;
            // metrics.y_ppem is in whole pixels, unlike the 1/64 pixels of available_sizes above.
            // For size 72 and a 109 pixel strike the scale is about 0.66.
            face->bitmap_scale = double(style.size) / double(face->ft->size->metrics.y_ppem);
        } else {
            return failure("the font '" + file + "' has neither outlines nor bitmaps");
        }
        faces.push_back(std::move(face));
        return faces.back().get();
    }

    bool has_glyph(font_face *f, char32_t c) const {
        hb_codepoint_t glyph = 0;
        return hb_font_get_nominal_glyph(f->hb, c, &glyph);
    }

    // The first font of `set` with a glyph for `c`, or null; a null set has none. The character
    // set fontconfig lists is asked first, so font files that cannot help are not opened. The
    // opened face is then asked itself, and a file that fails to open is passed over.
    font_face *first_with(FcFontSet *set, char32_t c, bool colour) {
        for (int i = 0; set && i < set->nfont; i++) {
            FcCharSet *chars = nullptr;
            FcBool has_colour = FcFalse;
            if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &chars) != FcResultMatch ||
                !FcCharSetHasChar(chars, c))
                continue;
            if (colour &&
                (FcPatternGetBool(set->fonts[i], FC_COLOR, 0, &has_colour) != FcResultMatch ||
                 !has_colour))
                continue;
            FcChar8 *file = nullptr;
            int index = 0;
            if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
            FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
            auto face = open_face(reinterpret_cast<char *>(file), index);
            if (face && has_glyph(*face, c)) return *face;
        }
        return nullptr;
    }

    // The face for a code point: the primary when it has it, else the pattern's next best font
    // that has it. Emoji (pictographs, or a character asking for emoji presentation) come from a
    // colour font first, as people expect to see them.
    font_face *face_for(char32_t c, bool emoji) {
        // Code points end at 0x10FFFF, so the top bit is free to tell the two presentations apart:
        // U+2764 is kept as 0x2764 when plain and as 0x80002764 when asked for as an emoji, each
        // with its own face.
        const char32_t key = c | (emoji ? 0x80000000u : 0);
        if (auto it = chosen.find(key); it != chosen.end()) return it->second;
        font_face *found = nullptr;
        if (emoji) {
            if (!emoji_candidates) {
                auto set = match_emoji();
                emoji_candidates = set ? set : nullptr;
            }
            found = first_with(emoji_candidates, c, true);
        }
        if (!found && has_glyph(primary, c)) found = primary;
        if (!found) found = first_with(candidates, c, false);
        // When no font has the character, the primary face stands in and shows its missing-glyph
        // box. That answer is remembered too, so the search through the fonts is not repeated for
        // it.
        if (!found) found = primary;
        chosen[key] = found;
        return found;
    }

    // Cuts a line into runs in logical order, which shape_line puts into visual order. Expects
    // `direction` to be the paragraph's, not the line's: a wrapped line of a right-to-left
    // paragraph stays right-to-left even if it begins with a Latin word.
    std::vector<run> itemise(const std::u32string &line, FriBidiParType &direction) {
        std::vector<run> runs;
        if (line.empty()) return runs;
        const auto n = FriBidiStrIndex(line.size());
        std::vector<FriBidiCharType> types(line.size());
        std::vector<FriBidiBracketType> brackets(line.size());
        std::vector<FriBidiLevel> levels(line.size());
        const auto *chars = reinterpret_cast<const FriBidiChar *>(line.data());
        fribidi_get_bidi_types(chars, n, types.data());
        fribidi_get_bracket_types(chars, n, types.data(), brackets.data());
        if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &direction,
                                                 levels.data()))
            std::fill(levels.begin(), levels.end(), FriBidiLevel(0));
        hb_unicode_funcs_t *unicode = hb_unicode_funcs_get_default();
        hb_script_t script = HB_SCRIPT_COMMON;
        font_face *face = nullptr;
        for (size_t i = 0; i < line.size(); i++) {
            const char32_t c = line[i];
            const bool emoji =
                (c >= 0x1F300 && c <= 0x1FAFF) || (i + 1 < line.size() && line[i + 1] == 0xFE0F);
            // A mark or joiner keeps the face of the character before it, even if that face lacks
            // it; face_for is not asked.
            font_face *f = (face && is_mark_or_joiner(c) && i > 0) ? face : face_for(c, emoji);
            hb_script_t s = hb_unicode_script(unicode, c);
            const bool neutral =
                s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN;
            // Spaces, digits and punctuation belong to no script of their own and take that of the
            // text before them, so they do not cut a run.
            if (neutral) s = script;
            // With one face and level, "(ab) я" gives two runs: "(" opens one without a script,
            // "a" makes it Latin, ")" and the space join it, and "я" opens the second.
            if (runs.empty() || f != face || levels[i] != runs.back().level ||
                (s != script && script != HB_SCRIPT_COMMON)) {
                runs.push_back({i, 0, f, s, levels[i]});
            } else if (script == HB_SCRIPT_COMMON && !neutral) {
                runs.back().script = s; // neutrals at the start take the first real script
            }
            runs.back().length++;
            face = f;
            script = runs.back().script;
        }
        return runs;
    }

    // Places the glyphs of one line, already wrapped, from x = 0 on its baseline. Alignment comes
    // later, in render().
    line_layout shape_line(const std::u32string &line, FriBidiParType direction) {
        line_layout out;
        std::vector<run> runs = itemise(line, direction);
        // Rule L2: from the highest level down to the lowest odd one, reverse every sequence of
        // runs at that level or higher.
        if (!runs.empty()) {
            int highest = 0, lowest_odd = 127;
            for (const run &r : runs) {
                highest = std::max(highest, int(r.level));
                if (r.level % 2) lowest_odd = std::min(lowest_odd, int(r.level));
            }
            // Runs at levels 0 1 2 1 (call them A B C D): level 2 reverses C alone, level 1
            // reverses B C D, and the order becomes A D C B. Just the runs are turned, as HarfBuzz
            // already returns the glyphs of a right-to-left run in visual order. Without an odd
            // level nothing moves.
            for (int level = highest; level >= lowest_odd && level > 0; level--)
                for (size_t i = 0; i < runs.size();) {
                    if (runs[i].level < level) {
                        i++;
                        continue;
                    }
                    size_t j = i;
                    while (j < runs.size() && runs[j].level >= level)
                        j++;
                    std::reverse(runs.begin() + long(i), runs.begin() + long(j));
                    i = j;
                }
        }
        hb_buffer_t *buffer = hb_buffer_create();
        int64_t pen = 0;
        for (const run &r : runs) {
            const unsigned count = shape(buffer, line, r);
            const hb_glyph_info_t *info = hb_buffer_get_glyph_infos(buffer, nullptr);
            const hb_glyph_position_t *pos = hb_buffer_get_glyph_positions(buffer, nullptr);
            for (unsigned i = 0; i < count; i++) {
                // HarfBuzz counts y upwards and the picture downwards, hence the minus. Offsets
                // shift this glyph alone; the pen moves by the advance.
                out.glyphs.push_back(
                    {r.face, info[i].codepoint, pen + pos[i].x_offset, -int64_t(pos[i].y_offset)});
                pen += pos[i].x_advance;
            }
        }
        hb_buffer_destroy(buffer);
        out.width = pen;
        return out;
    }

    // The width of each code point: its glyphs' advances, shaped in the line's context.
    std::vector<int64_t> advances(const std::u32string &line, FriBidiParType direction) {
        std::vector<int64_t> width(line.size(), 0);
        hb_buffer_t *buffer = hb_buffer_create();
        for (const run &r : itemise(line, direction)) {
            const unsigned count = shape(buffer, line, r);
            const hb_glyph_info_t *info = hb_buffer_get_glyph_infos(buffer, nullptr);
            const hb_glyph_position_t *pos = hb_buffer_get_glyph_positions(buffer, nullptr);
            for (unsigned i = 0; i < count; i++)
                if (info[i].cluster < width.size()) width[info[i].cluster] += pos[i].x_advance;
        }
        hb_buffer_destroy(buffer);
        return width;
    }

    // Breaks a paragraph into lines no wider than the wrap width where it can: between words
    // (spaces at a break are dropped), between ideographs, else inside a word that alone is too
    // wide.
    std::vector<std::u32string> wrap(const std::u32string &paragraph, FriBidiParType direction) {
        const int64_t limit = int64_t(style.wrap_width) * 64;
        if (limit == 0 || paragraph.empty()) return {paragraph};
        const std::vector<int64_t> width = advances(paragraph, direction);
        std::vector<std::u32string> lines;
        size_t start = 0;
        while (start < paragraph.size()) {
            int64_t used = 0;
            size_t end = start, last_break = 0;
            bool have_break = false;
            while (end < paragraph.size()) {
                const bool space = paragraph[end] == ' ';
                // A space does not end a line, it may hang over the edge and is trimmed below. The
                // first character of a line is taken even when it is wider than the limit, or the
                // loop would not advance.
                if (!space && used + width[end] > limit && end > start) break;
                used += width[end];
                const char32_t next = end + 1 < paragraph.size() ? paragraph[end + 1] : 0;
                if (breaks_after(paragraph[end], next)) last_break = end + 1, have_break = true;
                end++;
            }
            if (end < paragraph.size() && have_break) end = last_break;
            if (end == start) end = start + 1;
            size_t trimmed = end;
            while (trimmed > start && paragraph[trimmed - 1] == ' ')
                trimmed--;
            lines.push_back(paragraph.substr(start, trimmed - start));
            start = end;
            while (start < paragraph.size() && paragraph[start] == ' ')
                start++;
        }
        return lines;
    }

    // Draws one glyph with the line's left edge at `origin_x` and its baseline at `baseline`, both
    // in 1/64 pixel. Parts outside the picture are clipped pixel by pixel, so a line may start
    // left of it or end below it.
    void draw_glyph(rgba_image &out, const placed_glyph &g, int64_t origin_x,
                    int64_t baseline) const {
        font_face &f = *g.face;
        // Each glyph on a whole pixel, as screen text is drawn (and cairo draws it): stems keep
        // their sharpness, and a glyph looks the same wherever it stands.
        const int64_t x = (origin_x + g.x + 32) & ~int64_t(63),
                      y = (baseline + g.y + 32) & ~int64_t(63);
        const text_colour c = style.colour;
        if (f.bitmap_only) {
            if (FT_Load_Glyph(f.ft, g.id, FT_LOAD_COLOR) != 0) return;
            const FT_Bitmap &bm = f.ft->glyph->bitmap;
            if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width == 0 || bm.rows == 0) return;
            // Premultiplied BGRA to straight RGBA, then scaled to the size.
            rgba_image strike{bm.width, bm.rows,
                              std::vector<uint8_t>(size_t(bm.width) * bm.rows * 4)};
            for (unsigned row = 0; row < bm.rows; row++)
                for (unsigned col = 0; col < bm.width; col++) {
                    // Rows lie `pitch` bytes apart, which need not equal width * 4, so the address
                    // is worked out from the pitch.
                    const uint8_t *p = bm.buffer + long(row) * bm.pitch + col * 4;
                    uint8_t *q = &strike.rgba[(size_t(row) * bm.width + col) * 4];
                    const unsigned a = p[3];
                    q[3] = uint8_t(a);
                    if (a) {
                        // Undoes the premultiplication, rounded: 64 at alpha 128 becomes (64 * 255
                        // + 64) / 128 = 128. The limit of 255 catches a channel larger than its
                        // alpha. Pixels with alpha 0 stay zero.
                        q[0] = uint8_t(std::min(255u, (p[2] * 255u + a / 2) / a));
                        q[1] = uint8_t(std::min(255u, (p[1] * 255u + a / 2) / a));
                        q[2] = uint8_t(std::min(255u, (p[0] * 255u + a / 2) / a));
                    }
                }
            const double s = f.bitmap_scale;
            const unsigned w = std::max(1u, unsigned(std::lround(bm.width * s)));
            const unsigned h = std::max(1u, unsigned(std::lround(bm.rows * s)));
            rgba_image scaled{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
            if (!scale_pixels(strike.rgba.data(), {bm.width, bm.rows}, 4, scaled.rgba.data(),
                              {w, h}))
                return;
            // bitmap_left and bitmap_top are in pixels of the strike, so they shrink with the
            // picture. The top is measured upwards from the baseline and is therefore subtracted.
            const int64_t left = (x >> 6) + std::lround(f.ft->glyph->bitmap_left * s);
            const int64_t top = (y >> 6) - std::lround(f.ft->glyph->bitmap_top * s);
            for (unsigned row = 0; row < h; row++) {
                const int64_t oy = top + row;
                if (oy < 0 || oy >= out.height) continue;
                for (unsigned col = 0; col < w; col++) {
                    const int64_t ox = left + col;
                    if (ox < 0 || ox >= out.width) continue;
                    const uint8_t *p = &scaled.rgba[(size_t(row) * w + col) * 4];
                    // Emoji keep their own colours; of the style's colour just the alpha applies,
                    // so faded text fades its emoji as well.
                    over(&out.rgba[(size_t(oy) * out.width + size_t(ox)) * 4], p[0], p[1], p[2],
                         mul255(p[3], c.a));
                }
            }
            return;
        }
        // Without hinting the outlines match the unhinted advances HarfBuzz placed them by.
        // Bitmaps embedded in a scalable font are ignored, since FT_Render_Glyph below is there to
        // render outlines.
        if (FT_Load_Glyph(f.ft, g.id, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return;
        FT_GlyphSlot slot = f.ft->glyph;
        if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return;
        const int64_t ix = x >> 6, iy = y >> 6;
        if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return;
        const FT_Bitmap &bm = slot->bitmap;
        if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return;
        const int64_t left = ix + slot->bitmap_left, top = iy - slot->bitmap_top;
        for (unsigned row = 0; row < bm.rows; row++) {
            const int64_t oy = top + row;
            if (oy < 0 || oy >= out.height) continue;
            const uint8_t *src = bm.buffer + long(row) * bm.pitch;
            for (unsigned col = 0; col < bm.width; col++) {
                const int64_t ox = left + col;
                if (ox < 0 || ox >= out.width || src[col] == 0) continue;
                // FreeType's grey value says how much of the pixel the glyph covers; it becomes
                // alpha, scaled by the style's own.
                over(&out.rgba[(size_t(oy) * out.width + size_t(ox)) * 4], c.r, c.g, c.b,
                     mul255(src[col], c.a));
            }
        }
    }

    result<rgba_image> render(const std::u32string &text) {
        // Paragraphs at line feeds, each with the direction of its first strong character.
        std::vector<std::u32string> lines;
        std::vector<FriBidiParType> directions;
        bool any = false;
        size_t start = 0;
        // `<=` gives an empty text, or the end after a last line feed, its own empty paragraph.
        // "a\n" yields "a" and an empty line, which is dropped below; "a\n\n" keeps one empty
        // line.
        while (start <= text.size()) {
            size_t end = text.find(U'\n', start);
            if (end == std::u32string::npos) end = text.size();
            const std::u32string paragraph = text.substr(start, end - start);
            any = any || !paragraph.empty();
            FriBidiParType direction = FRIBIDI_PAR_ON;
            if (!paragraph.empty()) {
                std::vector<FriBidiCharType> types(paragraph.size());
                fribidi_get_bidi_types(reinterpret_cast<const FriBidiChar *>(paragraph.data()),
                                       FriBidiStrIndex(paragraph.size()), types.data());
                direction = fribidi_get_par_direction(types.data(), FriBidiStrIndex(types.size()));
                if (direction == FRIBIDI_PAR_ON) direction = FRIBIDI_PAR_LTR;
            }
            for (std::u32string &l : wrap(paragraph, direction)) {
                lines.push_back(std::move(l));
                directions.push_back(direction);
            }
            start = end + 1;
        }
        // A final line feed ends the last line rather than starting an empty one.
        if (lines.size() > 1 && lines.back().empty()) lines.pop_back(), directions.pop_back();
        // With both sides of a box given, an empty text is a valid picture showing at most the
        // background. Without them there would be no size to draw.
        if (!any && (style.box_width == 0 || style.box_height == 0))
            return bad_usage("the text is empty");

        std::vector<line_layout> laid;
        int64_t widest = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            laid.push_back(shape_line(lines[i], directions[i]));
            widest = std::max(widest, laid.back().width);
        }
        const int64_t leading = ascent + descent + gap;
        // The gap stands between lines, not after the last. Two lines with ascent 1000, descent
        // 250 and gap 50 take 2550 units, rounded up to 40 pixels.
        const int64_t height64 =
            int64_t(lines.size()) * (ascent + descent) + int64_t(lines.size() - 1) * gap;
        uint64_t width = style.box_width    ? style.box_width
                         : style.wrap_width ? style.wrap_width
                                            : uint64_t((widest + 63) / 64);
        uint64_t height = style.box_height ? style.box_height : uint64_t((height64 + 63) / 64);
        width = std::max<uint64_t>(width, 1), height = std::max<uint64_t>(height, 1);
        // Each side is checked first, so the product of the two cannot overflow 64 bits.
        if (width > 65535 || height > 65535 || width * height > largest_text_picture)
            return bad_usage("the text would be " + std::to_string(width) + "x" +
                             std::to_string(height) + " pixels, more than the " +
                             std::to_string(largest_text_picture) + " a picture may have");
        rgba_image out{unsigned(width), unsigned(height),
                       std::vector<uint8_t>(size_t(width) * height * 4, 0)};
        for (size_t i = 0; i < laid.size(); i++) {
            // Negative when the line is wider than the picture: aligned right it then loses its
            // beginning, centred both ends, aligned left its end.
            const int64_t room = int64_t(width) * 64 - laid[i].width;
            const int64_t x = style.align == text_align::left     ? 0
                              : style.align == text_align::centre ? room / 2
                                                                  : room;
            const int64_t baseline = ascent + int64_t(i) * leading;
            for (const placed_glyph &g : laid[i].glyphs)
                draw_glyph(out, g, x, baseline);
        }
        if (style.background) {
            const text_colour b = *style.background;
            for (size_t i = 0; i < out.rgba.size(); i += 4) {
                // The glyphs were drawn on a transparent picture, so each finished pixel goes over
                // a fresh copy of the background. Where nothing was drawn, over() returns at once
                // and the background stays as it is.
                uint8_t px[4] = {b.r, b.g, b.b, b.a};
                over(px, out.rgba[i], out.rgba[i + 1], out.rgba[i + 2], out.rgba[i + 3]);
                std::memcpy(&out.rgba[i], px, 4);
            }
        }
        return out;
    }
};

text_renderer::text_renderer(std::unique_ptr<state> s) : s(std::move(s)) {}
// Destroying the state needs its full definition, so these members are defined here, below it,
// rather than where the class is declared.
text_renderer::~text_renderer() = default;
text_renderer::text_renderer(text_renderer &&) noexcept = default;
text_renderer &text_renderer::operator=(text_renderer &&) noexcept = default;

const text_style &text_renderer::style() const {
    return s->style;
}

unsigned text_renderer::line_height() const {
    // Rounded up to whole pixels and without the gap: the height render() gives a single line when
    // the style sets no box height.
    return unsigned((s->ascent + s->descent + 63) / 64);
}

// Const for the caller, yet the state behind it changes: faces are opened, choices remembered, and
// FreeType loads glyphs into its faces. Two threads must not render with one renderer at the same
// time.
result<rgba_image> text_renderer::render(const std::u32string &text) const {
    return s->render(text);
}

result<rgba_image> text_renderer::render(std::string_view utf8) const {
    return s->render(decode_text(utf8));
}

namespace {

// These names are aliases that fontconfig resolves to some installed family, so the font found
// bears another name and match_pattern must not compare the two.
bool generic_family(const std::string &name) {
    static const char *const generic[] = {"sans-serif", "sans",    "serif",   "monospace",
                                          "mono",       "cursive", "fantasy", "system-ui",
                                          "emoji",      "math"};
    for (const char *g : generic)
        if (strcasecmp(name.c_str(), g) == 0) return true;
    return false;
}

// The fonts for a pattern, best first; an error when it names families that none has.
result<FcFontSet *> match_pattern(const std::string &text) {
    std::lock_guard lock(fontconfig_lock);
    if (!FcInit()) return failure("fontconfig cannot load its configuration");
    FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>(text.c_str()));
    if (!pattern) return bad_usage("'" + text + "' is not a font pattern");
    std::vector<std::string> asked;
    FcChar8 *family = nullptr;
    // Read before the substitution below, which adds the configuration's own families to the
    // pattern. They are copied because the strings belong to the pattern, destroyed further down.
    for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &family) == FcResultMatch; i++)
        asked.emplace_back(reinterpret_cast<char *>(family));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult outcome = FcResultNoMatch;
    // FcTrue drops fonts that add no characters to those before them, which keeps the list of
    // fallbacks short.
    FcFontSet *set = FcFontSort(nullptr, pattern, FcTrue, nullptr, &outcome);
    FcPatternDestroy(pattern);
    if (!set || set->nfont == 0) {
        if (set) FcFontSetDestroy(set);
        return bad_usage("no font matches '" + text + "'");
    }
    // FcFontSort offers some font even for a family that is not installed, so the best one has to
    // bear one of the names asked for. One match is enough, a generic name accepts whatever was
    // found, and a pattern without a family has nothing to compare.
    bool named = asked.empty();
    for (const std::string &a : asked) {
        if (generic_family(a)) named = true;
        for (int i = 0;
             !named && FcPatternGetString(set->fonts[0], FC_FAMILY, i, &family) == FcResultMatch;
             i++)
            named = strcasecmp(a.c_str(), reinterpret_cast<char *>(family)) == 0;
        if (named) break;
    }
    if (!named) {
        FcFontSetDestroy(set);
        return bad_usage("no font matches '" + text + "' (fc-list lists the installed ones)");
    }
    return set;
}

// Gives null when nothing matches; face_for then goes on to the primary face. It takes no lock
// itself, as match_pattern does.
FcFontSet *match_emoji() {
    auto set = match_pattern("emoji:color=true");
    return set ? *set : nullptr;
}

} // namespace

// Whatever fails, `s` releases what it has gathered so far, so each early return simply leaves.
result<text_renderer> text_renderer::open(const text_style &style) {
    if (style.size == 0 || style.size > largest_text_size)
        return bad_usage("a text size must be 1 to " + std::to_string(largest_text_size) +
                         " pixels, not " + std::to_string(style.size));
    auto s = std::make_unique<state>();
    s->style = style;
    if (FT_Init_FreeType(&s->library) != 0) {
        s->library = nullptr;
        return failure("FreeType cannot start");
    }
    const std::string font = style.font.empty() ? "sans-serif" : style.font;
    std::string file;
    int index = 0;
    // A slash marks a path, and then the file must exist. A bare name is a path too if such a file
    // lies in the working directory, and it then wins over an installed family of that name.
    if (font.find('/') != std::string::npos || is_file(font)) {
        if (!is_file(font)) return bad_usage("no font file '" + font + "'");
        file = font;
        auto set = match_pattern("sans-serif"); // for the glyphs the file lacks
        // Without a match `candidates` stays null, which first_with accepts: characters the file
        // lacks are then drawn with the primary's missing-glyph box.
        if (set) s->candidates = *set;
    } else {
        auto set = match_pattern(font);
        if (!set) return set.failed();
        s->candidates = *set;
        FcChar8 *name = nullptr;
        if (FcPatternGetString(s->candidates->fonts[0], FC_FILE, 0, &name) != FcResultMatch)
            return bad_usage("no font file for '" + font + "'");
        file = reinterpret_cast<char *>(name);
        FcPatternGetInteger(s->candidates->fonts[0], FC_INDEX, 0, &index);
    }
    auto primary = s->open_face(file, index);
    if (!primary) return primary.failed();
    s->primary = *primary;
    hb_font_extents_t extents{};
    hb_font_get_h_extents(s->primary->hb, &extents);
    // HarfBuzz gives the descender as negative below the baseline; it is kept here as a positive
    // depth, so that ascent + descent is the height of a line.
    s->ascent = extents.ascender, s->descent = -int64_t(extents.descender);
    s->gap = extents.line_gap;
    // A font without usable line metrics would give lines no height, so the line is taken to be as
    // high as the text size.
    if (s->ascent + s->descent <= 0) s->ascent = int64_t(style.size) * 64, s->descent = 0;
    return text_renderer(std::move(s));
}

// For a single picture. It looks up and opens the fonts on each call, so repeated drawing is
// cheaper with a text_renderer that is kept.
result<rgba_image> render_text(std::string_view utf8, const text_style &style) {
    auto renderer = text_renderer::open(style);
    if (!renderer) return renderer.failed();
    return renderer->render(utf8);
}

// Accepts any bytes: a malformed sequence becomes U+FFFD instead of failing. Tabs become spaces,
// and control characters other than the line feed are dropped, so "\r\n" ends a line just as "\n"
// does.
std::u32string decode_text(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    auto emit = [&out](char32_t c) {
        if (c == '\t') c = ' ';
        if (c == '\n' || !((c < 0x20) || (c >= 0x7F && c < 0xA0))) out.push_back(c);
    };
    const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const unsigned b = p[i];
        if (b < 0x80) {
            emit(b);
            i++;
            continue;
        }
        size_t length = 0;
        char32_t c = 0;
        // The narrower ranges below refuse overlong forms after E0 and F0, surrogates after ED,
        // and values above 0x10FFFF after F4.
        unsigned low = 0x80, high = 0xBF; // the range of the second byte
        if (b >= 0xC2 && b <= 0xDF)
            length = 2, c = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF) {
            length = 3, c = b & 0x0F;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F; // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4, c = b & 0x07;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
        // A stray continuation byte, or one that cannot begin a sequence: it is replaced alone,
        // and decoding resumes at the next byte.
        if (length == 0) {
            emit(0xFFFD);
            i++;
            continue;
        }
        size_t k = 1;
        for (; k < length && i + k < n; k++) {
            const unsigned t = p[i + k];
            if (t < (k == 1 ? low : 0x80) || t > (k == 1 ? high : 0xBF)) break;
            // Each byte adds six bits: E2 82 AC starts with c = 2, then 130, then 8364, which is
            // U+20AC.
            c = (c << 6) | (t & 0x3F);
        }
        if (k == length)
            emit(c);
        else
            emit(0xFFFD);
        // Skips just the bytes that fitted, so the one that broke the sequence is read afresh: E2
        // 82 41 gives U+FFFD and then "A". `k` is at least 1, so the loop moves on.
        i += k;
    }
    return out;
}

// Six or eight hexadecimal digits in either case, with or without "#"; other lengths, such as the
// three-digit short form, give nullopt. Without the last pair the alpha is 255. "#ff800080" gives
// 255, 128, 0 and alpha 128.
std::optional<text_colour> parse_text_colour(std::string_view text) {
    if (!text.empty() && text[0] == '#') text.remove_prefix(1);
    if (text.size() != 6 && text.size() != 8) return std::nullopt;
    uint8_t v[4] = {0, 0, 0, 255};
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned x = 0;
        for (size_t k = i; k < i + 2; k++) {
            const char ch = text[k];
            const int d = ch >= '0' && ch <= '9'   ? ch - '0'
                          : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                          : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                   : -1;
            if (d < 0) return std::nullopt;
            x = x * 16 + unsigned(d);
        }
        v[i / 2] = uint8_t(x);
    }
    return text_colour{v[0], v[1], v[2], v[3]};
}
