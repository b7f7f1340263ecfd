// Fuzzes text pictures: any bytes as text (invalid UTF-8, controls, every script, emoji and
// marks), shaped and drawn in one of a few fonts at a size, aligned, wrapped and boxed as the
// first bytes say.
#include "text_render.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace {

const std::array<const char *, 5> fonts = {
    "DejaVu Sans", "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf",
    "Noto Sans Devanagari", "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf", "serif:bold"};

// A renderer per style, as a moving text keeps one: its caches are fuzzed across inputs too.
text_renderer *renderer_for(const text_style &style) {
    static std::map<std::string, text_renderer> renderers;
    const std::string key =
        style.font + "/" + std::to_string(style.size) + "/" + std::to_string(int(style.align)) +
        "/" + std::to_string(style.wrap_width) + "/" + std::to_string(style.box_width) + "x" +
        std::to_string(style.box_height) + (style.background ? "b" : "");
    auto it = renderers.find(key);
    if (it == renderers.end()) {
        if (renderers.size() > 256) renderers.clear();
        auto r = text_renderer::open(style);
        if (!r) __builtin_trap(); // every style made here is valid
        it = renderers.emplace(key, std::move(*r)).first;
    }
    return &it->second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    text_style style;
    style.font = fonts[data[0] % fonts.size()];
    style.size = 1 + data[1] % 96;
    style.align = text_align(data[2] % 3);
    if (data[2] & 0x04) style.wrap_width = 8 + data[2] * 2u;
    if (data[2] & 0x08) style.box_width = 1 + data[0], style.box_height = 1 + data[1] / 2u;
    if (data[2] & 0x10) style.background = text_colour{10, 20, 30, uint8_t(data[0])};
    style.colour.a = uint8_t(data[1] | 1);
    const std::string_view text(reinterpret_cast<const char *>(data) + 3, size - 3);
    result<rgba_image> picture = renderer_for(style)->render(text);
    if (!picture) {
        // Only an empty text or one too large is refused.
        if (picture.failed().kind != error_kind::usage) __builtin_trap();
        return 0;
    }
    if (picture->rgba.size() != size_t(picture->width) * picture->height * 4) __builtin_trap();
    if (style.box_width &&
        (picture->width != style.box_width || picture->height != style.box_height))
        __builtin_trap();
    if (style.wrap_width && !style.box_width && picture->width != style.wrap_width)
        __builtin_trap();
    return 0;
}
