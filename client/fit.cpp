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

std::optional<rgba_image> scale_image(const rgba_image &image, picture_size size) {
    if (image.width == size.width && image.height == size.height) return image;
    rgba_image out{size.width, size.height,
                   std::vector<uint8_t>(size_t(size.width) * size.height * 4)};
    auto filter = [](unsigned from, unsigned to) {
        return to < from ? STBIR_FILTER_BOX : STBIR_FILTER_CATMULLROM;
    };
    // Weighting by alpha changes nothing where every pixel is opaque; skip its cost there.
    bool opaque = true;
    for (size_t i = 3; i < image.rgba.size() && opaque; i += 4)
        opaque = image.rgba[i] == 255;
    const int ok = stbir_resize(image.rgba.data(), int(image.width), int(image.height), 0,
                                out.rgba.data(), int(size.width), int(size.height), 0,
                                STBIR_TYPE_UINT8, 4, 3, opaque ? STBIR_FLAG_ALPHA_PREMULTIPLIED : 0,
                                STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, filter(image.width, size.width),
                                filter(image.height, size.height), STBIR_COLORSPACE_SRGB, nullptr);
    if (!ok) return std::nullopt;
    return out;
}
