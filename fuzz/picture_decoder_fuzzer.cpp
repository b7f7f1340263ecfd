// Fuzzes one of the sender's own picture decoders, chosen when it is built (FUZZ_JPEG or
// FUZZ_HEIF): bytes decoded, made sRGB and turned upright, every size checked against the
// pixels that came.
#include "decoded_picture.h"
#include "heif_decoder.h"
#include "jpeg_decoder.h"

#include <cstdint>
#include <span>

namespace {

result<decoded_picture> decode(std::span<const uint8_t> bytes) {
#if defined(FUZZ_JPEG)
    return decode_jpeg(bytes, "fuzz");
#elif defined(FUZZ_HEIF)
    return decode_heif(bytes, "fuzz", true);
#else
#error "FUZZ_JPEG or FUZZ_HEIF"
#endif
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    result<decoded_picture> decoded = decode({data, size});
    if (!decoded) return 0;
    const rgba_image &image = decoded->image;
    if (image.rgba.size() != size_t(image.width) * image.height * 4) __builtin_trap();
    if (decoded->orientation < 1 || decoded->orientation > 8) __builtin_trap();
    const unsigned width = image.width, height = image.height;
    const bool sideways = decoded->orientation >= 5;
    result<rgba_image> shown = finish_picture(std::move(*decoded), true);
    if (!shown) return 0;
    if (shown->width != (sideways ? height : width) ||
        shown->height != (sideways ? width : height) ||
        shown->rgba.size() != size_t(width) * height * 4)
        __builtin_trap();
    return 0;
}
