/*
 * Fits a picture into a box with its proportions kept, and resamples pixels to a given size
 * through stb_image_resize. The size calculation and the resampling are separate, so scaling
 * follows whatever size it is given, proportional or not.
 */
#include "fit.h"

#include <algorithm>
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

bool scale_pixels(const uint8_t *in, picture_size from, unsigned channels, uint8_t *out,
                  picture_size to) {
    // Chosen per axis: averaging when shrinking, interpolation otherwise.
    auto filter = [](unsigned from, unsigned to) {
        return to < from ? STBIR_FILTER_BOX : STBIR_FILTER_CATMULLROM;
    };
    // Weighting by alpha changes nothing where every pixel is opaque; skip its cost there.
    bool opaque = true;
    const size_t bytes = size_t(from.width) * from.height * channels;
    // With three channels the loop never runs and `opaque` stays true.
    for (size_t i = 3; channels == 4 && i < bytes && opaque; i += 4)
        opaque = in[i] == 255;
    // Strides of 0 mean tightly packed rows.
    return stbir_resize(in, int(from.width), int(from.height), 0, out, int(to.width),
                        int(to.height), 0, STBIR_TYPE_UINT8, int(channels),
                        channels == 4 ? 3 : STBIR_ALPHA_CHANNEL_NONE,
                        opaque ? STBIR_FLAG_ALPHA_PREMULTIPLIED : 0, STBIR_EDGE_CLAMP,
                        STBIR_EDGE_CLAMP, filter(from.width, to.width),
                        filter(from.height, to.height), STBIR_COLORSPACE_SRGB, nullptr) != 0;
}

std::optional<rgba_image> scale_image(const rgba_image &image, picture_size size) {
    if (image.width == size.width && image.height == size.height) return image;
    rgba_image out{size.width, size.height,
                   std::vector<uint8_t>(size_t(size.width) * size.height * 4)};
    if (!scale_pixels(image.rgba.data(), {image.width, image.height}, 4, out.rgba.data(), size))
        return std::nullopt;
    return out;
}
