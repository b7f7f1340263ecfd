/*
 * Turns an option's text into a still picture, or into a usage error that quotes the text. Both
 * openers read the size through size_from_text(), make the pixels with image.h's functions and
 * pass them to still_source() with the loop setting.
 */
#include "made.h"

#include "wire_limits.h"

#include <cerrno>
#include <cstdlib>

using limits::max_area;

namespace {

std::optional<long> side(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const long value = strtol(text.c_str(), &end, 10);
    // `end` must have reached the terminator, so "64px" is refused rather than read as 64; `errno`
    // catches numbers too large for a long.
    if (errno != 0 || *end != '\0' || value < 1 || value > limits::max_side) return std::nullopt;
    return value;
}

} // namespace

std::optional<picture_size> size_from_text(const std::string &text) {
    // Splits at the first 'x': "640x480x2" leaves "480x2" as the height, which side() refuses.
    const size_t at = text.find('x');
    if (at == std::string::npos) return std::nullopt;
    const auto w = side(text.substr(0, at)), h = side(text.substr(at + 1));
    if (!w || !h || *w * *h > max_area) return std::nullopt;
    return picture_size{unsigned(*w), unsigned(*h)};
}

result<std::unique_ptr<frame_source>> open_fill(const std::string &text,
                                                const source_context &context) {
    const size_t colon = text.find(':');
    const auto size = size_from_text(text.substr(0, colon));
    const std::string hex = colon == std::string::npos ? "" : text.substr(colon + 1);
    // Checked before byte() runs, so std::stoul only meets hex digits; without a colon `hex` is
    // empty and fails here.
    const bool hex_ok = (hex.size() == 6 || hex.size() == 8) &&
                        hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!size || !hex_ok)
        return bad_usage("--fill wants WxH:RRGGBB or WxH:RRGGBBAA (at most " +
                         std::to_string(max_area) + " pixels), not '" + text + "'");
    // `i` counts digits, not bytes: in "ff8000", byte(2) reads "80", which is 128.
    auto byte = [&](size_t i) { return uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)); };
    return still_source(solid_image(size->width, size->height, byte(0), byte(2), byte(4),
                                    hex.size() == 8 ? byte(6) : 255),
                        context.loop);
}

result<std::unique_ptr<frame_source>> open_test_card(const std::string &text,
                                                     const source_context &context) {
    const auto size = size_from_text(text);
    if (!size)
        return bad_usage("--test-card wants WxH (at most " + std::to_string(max_area) +
                         " pixels), not '" + text + "'");
    return still_source(test_card(size->width, size->height), context.loop);
}
