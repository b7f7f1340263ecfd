// Stand-ins for the colour conversion and the animated WebP decoder until their modules land:
// pictures are taken as sRGB, and an animated WebP is refused.
#include "colour.h"
#include "webp_animation.h"

outcome to_srgb(const colour_info &, uint8_t *, unsigned, unsigned, size_t) {
    return done{};
}

result<std::unique_ptr<frame_source>> open_webp_animation(const std::string &path, double, bool) {
    return failure(path + ": animated WebP cannot be decoded yet");
}
