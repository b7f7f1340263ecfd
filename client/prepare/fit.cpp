#include "fit.h"

#include <algorithm>
#include <cmath>
#include <stb_image_resize.h>

picture_size fitted_size(unsigned width, unsigned height, picture_size box) {
    const uint64_t w = width, h = height, bw = box.width, bh = box.height;
    auto rounded = [](uint64_t numerator, uint64_t denominator) {
        return unsigned(std::max<uint64_t>(1, (2 * numerator + denominator) / (2 * denominator)));
    };
    // The width meets the box first when w / h >= bw / bh.
    if (w * bh >= h * bw) return {box.width, rounded(h * bw, w)};
    return {rounded(w * bh, h), box.height};
}

namespace {

// Below this the resampler's set-up (input times output along each side) is cheap enough to
// resample in one piece.
constexpr uint64_t whole_setup_budget = uint64_t(1) << 26;

// The output pixels [first, end) along one side come from the input pixels this returns:
// their footprint (an output pixel spans 1 / scale input pixels) and the filter's reach beyond
// it (Catmull-Rom: 2 input pixels; the box: half an output pixel), with room to spare.
std::pair<unsigned, unsigned> input_span(unsigned first, unsigned end, unsigned from, unsigned to) {
    const double per_output = double(from) / to;
    const double margin = 2 * std::max(1.0, per_output) + 4;
    const double low = std::floor(first * per_output - margin);
    const double high = std::ceil(end * per_output + margin);
    const unsigned begin = unsigned(std::max(0.0, low));
    return {begin, unsigned(std::min<double>(from, high)) - begin};
}

} // namespace

std::vector<fit_tile> fit_tiles(picture_size from, picture_size to, unsigned side) {
    auto shrinks = [](unsigned in, unsigned out) { return out <= in; };
    auto setup = [&](uint64_t in, uint64_t out) { return shrinks(in, out) ? in * out : 0; };
    if (setup(from.width, to.width) + setup(from.height, to.height) <= whole_setup_budget)
        return {{0, 0, from.width, from.height, 0, 0, to.width, to.height}};
    // Only a side that shrinks is cut: a side that grows costs its output alone.
    const unsigned across = shrinks(from.width, to.width) ? side : to.width;
    const unsigned down = shrinks(from.height, to.height) ? side : to.height;
    std::vector<fit_tile> tiles;
    for (unsigned y = 0; y < to.height; y += down) {
        const unsigned h = std::min(down, to.height - y);
        const auto [in_y, in_h] = input_span(y, y + h, from.height, to.height);
        for (unsigned x = 0; x < to.width; x += across) {
            const unsigned w = std::min(across, to.width - x);
            const auto [in_x, in_w] = input_span(x, x + w, from.width, to.width);
            tiles.push_back({in_x, in_y, in_w, in_h, x, y, w, h});
        }
    }
    return tiles;
}

bool scale_pixels(const uint8_t *in, picture_size from, unsigned channels, uint8_t *out,
                  picture_size to) {
    auto filter = [](unsigned from, unsigned to) {
        return to < from ? STBIR_FILTER_BOX : STBIR_FILTER_CATMULLROM;
    };
    // Weighting by alpha changes nothing where every pixel is opaque; skip its cost there.
    bool opaque = true;
    const size_t bytes = size_t(from.width) * from.height * channels;
    for (size_t i = 3; channels == 4 && i < bytes && opaque; i += 4)
        opaque = in[i] == 255;
    // Every tile keeps the whole picture's scale; its offset puts its output where the whole
    // resampling would.
    const float x_scale = float(to.width) / float(from.width);
    const float y_scale = float(to.height) / float(from.height);
    const size_t in_row = size_t(from.width) * channels, out_row = size_t(to.width) * channels;
    for (const fit_tile &t : fit_tiles(from, to))
        if (stbir_resize_subpixel(
                in + t.in_y * in_row + size_t(t.in_x) * channels, int(t.in_width), int(t.in_height),
                int(in_row), out + t.out_y * out_row + size_t(t.out_x) * channels, int(t.out_width),
                int(t.out_height), int(out_row), STBIR_TYPE_UINT8, int(channels),
                channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE,
                opaque ? STBIR_FLAG_ALPHA_PREMULTIPLIED : 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP,
                filter(from.width, to.width), filter(from.height, to.height), STBIR_COLORSPACE_SRGB,
                nullptr, x_scale, y_scale, float(double(t.out_x) - double(t.in_x) * x_scale),
                float(double(t.out_y) - double(t.in_y) * y_scale)) == 0)
            return false;
    return true;
}

std::optional<rgba_image> scale_image(const rgba_image &image, picture_size size) {
    if (image.width == size.width && image.height == size.height) return image;
    rgba_image out{size.width, size.height,
                   std::vector<uint8_t>(size_t(size.width) * size.height * 4)};
    if (!scale_pixels(image.rgba.data(), {image.width, image.height}, 4, out.rgba.data(), size))
        return std::nullopt;
    return out;
}
