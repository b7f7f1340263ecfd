/*
 * Recognises HEIF data by its ftyp brands and decodes its images to 8-bit RGBA through libheif.
 * heif_file::open parses the container and lists the image ids; shown_size and decode then fetch a
 * handle for one id from the shared context, so a successful open has to come first. decode checks
 * sizes before it makes pixels, takes the colour description from an ICC profile or else from
 * nclx, and copies libheif's rows into a tightly packed buffer. Each libheif object is held by a
 * unique_ptr whose deleter calls the matching release function, so early returns free it too.
 */
#include "heif_decoder.h"

#include "wire_limits.h"

#include <libheif/heif.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

constexpr int max_side = 32768;

// The closers are stateless deleters: libheif's objects come from its own allocators and have to
// go back through its own free and release functions, not through delete.
struct context_closer {
    void operator()(heif_context *c) const { heif_context_free(c); }
};
struct handle_closer {
    void operator()(heif_image_handle *h) const { heif_image_handle_release(h); }
};
struct image_closer {
    void operator()(heif_image *i) const { heif_image_release(i); }
};
struct options_closer {
    void operator()(heif_decoding_options *o) const { heif_decoding_options_free(o); }
};
struct nclx_closer {
    void operator()(heif_color_profile_nclx *n) const { heif_nclx_color_profile_free(n); }
};

std::string size_text(long width, long height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// The brands of an ftyp box at the start of `bytes` (major first), four characters each.
std::vector<std::string_view> brands(std::span<const uint8_t> bytes) {
    std::vector<std::string_view> out;
    // 16 bytes hold the box size, "ftyp", the major brand and the minor version; with fewer there
    // is no whole header to read.
    if (bytes.size() < 16 || memcmp(bytes.data() + 4, "ftyp", 4) != 0) return out;
    // The box size is big-endian. It is cut to what is there, since callers may pass just the
    // start of a file. A size of 24 gives the major brand at 8 and compatible brands at 16 and 20;
    // a size below 20 gives the major brand alone.
    const size_t size =
        size_t(bytes[0]) << 24 | size_t(bytes[1]) << 16 | size_t(bytes[2]) << 8 | bytes[3];
    const size_t end = std::min(size, bytes.size());
    const auto *text = reinterpret_cast<const char *>(bytes.data());
    out.emplace_back(text + 8, 4);
    // Starts at 16 to step over the minor version at 12, which is a number and not a brand.
    for (size_t at = 16; at + 4 <= end; at += 4)
        out.emplace_back(text + at, 4);
    return out;
}

// Colours from nclx: primaries other than sRGB's as chromaticities (sRGB's transfer is taken for
// the SDR transfers images carry).
void nclx_colour(const heif_image_handle *handle, colour_info &colour) {
    heif_color_profile_nclx *raw = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &raw).code != heif_error_Ok || !raw)
        return;
    std::unique_ptr<heif_color_profile_nclx, nclx_closer> nclx(raw);
    const int primaries = int(nclx->color_primaries);
    if (primaries == 1 || primaries == 2) return; // BT.709 (sRGB's) or unspecified
    const std::array<double, 8> c{nclx->color_primary_white_x, nclx->color_primary_white_y,
                                  nclx->color_primary_red_x,   nclx->color_primary_red_y,
                                  nclx->color_primary_green_x, nclx->color_primary_green_y,
                                  nclx->color_primary_blue_x,  nclx->color_primary_blue_y};
    // Written as a negation so that a NaN is turned down too. One bad coordinate drops the whole
    // set, and `colour` stays as it was.
    for (double v : c)
        if (!(v > 0 && v < 1)) return;
    colour.chrm = c;
}

std::string heif_reason(const heif_error &e) {
    return e.message && *e.message ? e.message : "unknown error";
}

} // namespace

bool looks_like_heif(std::span<const uint8_t> bytes) {
    static constexpr std::string_view hevc[] = {"heic", "heix", "heim", "heis",
                                                "hevc", "hevx", "hevm", "hevs"};
    bool plain = false, avif = false;
    // An HEVC brand settles it at once, wherever it stands in the list. The plain brands have to
    // wait for the end of the loop, because an AVIF brand may still follow: "mif1" then "avif"
    // gives false, "mif1" then "heic" gives true.
    for (std::string_view b : brands(bytes)) {
        for (std::string_view h : hevc)
            if (b == h) return true;
        plain = plain || b == "mif1" || b == "msf1";
        avif = avif || b == "avif" || b == "avis";
    }
    return plain && !avif;
}

struct heif_file::held {
    std::unique_ptr<heif_context, context_closer> context;
};

// These are defaulted here and not in the header because destroying a unique_ptr<held> needs the
// complete type, which exists from this point on.
heif_file::heif_file() = default;
heif_file::~heif_file() = default;
heif_file::heif_file(heif_file &&) noexcept = default;
heif_file &heif_file::operator=(heif_file &&) noexcept = default;

result<heif_file> heif_file::open(std::span<const uint8_t> bytes, const std::string &name) {
    const std::string cannot = name + ": cannot decode it as HEIF (";
    heif_file file;
    file.name = name;
    file.file = std::make_unique<held>();
    file.file->context.reset(heif_context_alloc());
    heif_context *context = file.file->context.get();
    if (!context) return failure(name + ": not enough memory to decode it");
    // Images and tiles with a side longer than this are refused by libheif as it reads them.
    heif_context_set_maximum_image_size_limit(context, max_side);
    heif_error e =
        heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr);
    // Going over the limit set above arrives as a memory error with this subcode. It is worded
    // apart from other failures, which go through heif_reason.
    if (e.code == heif_error_Memory_allocation_error &&
        e.subcode == heif_suberror_Security_limit_exceeded)
        return failure(name + ": it declares a side longer than " + std::to_string(max_side) +
                       " pixels, more than are made in memory");
    if (e.code != heif_error_Ok) return failure(cannot + heif_reason(e) + ")");
    heif_item_id primary = 0;
    e = heif_context_get_primary_image_ID(context, &primary);
    if (e.code != heif_error_Ok) return failure(cannot + heif_reason(e) + ")");
    const int count = heif_context_get_number_of_top_level_images(context);
    // The list is cut to the number of ids actually written. With a count of 0 it stays empty, and
    // the primary id inserted below is then its one entry.
    if (count > 0) {
        file.images.resize(size_t(count));
        file.images.resize(size_t(
            heif_context_get_list_of_top_level_image_IDs(context, file.images.data(), count)));
    }
    // The primary image first: a still shows it alone.
    std::erase(file.images, primary);
    // Erasing before inserting keeps the primary id from appearing twice: ids 3, 1, 5 with primary
    // 5 become 5, 3, 1. After a successful open, index 0 therefore exists and is the primary
    // image.
    file.images.insert(file.images.begin(), primary);
    return file;
}

std::pair<long, long> heif_file::shown_size(size_t index) const {
    heif_image_handle *raw_handle = nullptr;
    // The bounds test stands before images[index] is read, and the handle is wrapped further down,
    // once it is known to be valid.
    if (index >= images.size() ||
        heif_context_get_image_handle(file->context.get(), images[index], &raw_handle).code !=
            heif_error_Ok)
        return {0, 0};
    std::unique_ptr<heif_image_handle, handle_closer> handle(raw_handle);
    return {heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get())};
}

result<decoded_picture> heif_file::decode(size_t index, bool autorotate) const {
    const std::string cannot = name + ": cannot decode it as HEIF (";
    if (index >= images.size()) return failure(cannot + "no such image)");
    heif_image_handle *raw_handle = nullptr;
    heif_error e = heif_context_get_image_handle(file->context.get(), images[index], &raw_handle);
    if (e.code != heif_error_Ok) return failure(cannot + heif_reason(e) + ")");
    std::unique_ptr<heif_image_handle, handle_closer> handle(raw_handle);
    // The ispe size is that of the stored image, the other one that after turning and cropping.
    // Both are checked because a small crop can be cut from a large stored image that still has to
    // be decoded whole.
    const long stored_w = heif_image_handle_get_ispe_width(handle.get());
    const long stored_h = heif_image_handle_get_ispe_height(handle.get());
    const long shown_w = heif_image_handle_get_width(handle.get());
    const long shown_h = heif_image_handle_get_height(handle.get());
    for (auto [w, h] : {std::pair{stored_w, stored_h}, std::pair{shown_w, shown_h}})
        if (w * h > limits::max_area)
            return failure(name + ": its " + size_text(w, h) +
                           " pixels are more than the at most " + std::to_string(limits::max_area) +
                           " that are made in memory");

    decoded_picture picture;
    picture.name = name;
    const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(handle.get());
    if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
        // A profile past the bound is not read at all.
        const size_t size = heif_image_handle_get_raw_color_profile_size(handle.get());
        if (size > max_profile_bytes) {
            picture.warning = untagged_warning(
                name, "its colour profile of " + std::to_string(size) +
                          " bytes is larger than the " + std::to_string(max_profile_bytes >> 20) +
                          " MiB that are read");
        } else if (size > 0) {
            // A profile that cannot be read is cleared again, so that the test below sees no ICC
            // data and turns to nclx.
            picture.colour.icc.resize(size);
            if (heif_image_handle_get_raw_color_profile(handle.get(), picture.colour.icc.data())
                    .code != heif_error_Ok)
                picture.colour.icc.clear();
        }
    }
    // Reached with an empty profile also when the ICC one was too large or unreadable; an ICC
    // profile that was read takes precedence over nclx.
    if (picture.colour.icc.empty()) nclx_colour(handle.get(), picture.colour);

    const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
    std::unique_ptr<heif_decoding_options, options_closer> options(heif_decoding_options_alloc());
    if (!options) return failure(name + ": not enough memory to decode it");
    options->ignore_transformations = autorotate ? 0 : 1;
    // Makes every channel one byte, whatever the stored depth; the copy loop below counts on 3 or
    // 4 bytes a pixel.
    options->convert_hdr_to_8bit = 1;
    heif_image *raw_image = nullptr;
    e = heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                          options.get());
    if (e.code != heif_error_Ok) return failure(cannot + heif_reason(e) + ")");
    std::unique_ptr<heif_image, image_closer> image(raw_image);
    // Measured on the decoded image, not taken from the headers, and checked once more below,
    // since these numbers size the buffer and bound the loops.
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    // The distance between libheif's rows may be larger than the pixels need, so source rows
    // advance by `stride` and output rows by exactly w * 4.
    int stride = 0;
    const uint8_t *rows =
        heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (!rows || w <= 0 || h <= 0 || long(w) * h > limits::max_area)
        return failure(cannot + "no picture came out)");
    picture.image.width = unsigned(w);
    picture.image.height = unsigned(h);
    picture.image.rgba.resize(size_t(w) * size_t(h) * 4);
    const bool premultiplied = alpha && heif_image_is_premultiplied_alpha(image.get());
    for (int y = 0; y < h; ++y) {
        const uint8_t *from = rows + size_t(y) * size_t(stride);
        uint8_t *to = picture.image.rgba.data() + size_t(y) * size_t(w) * 4;
        for (int x = 0; x < w; ++x, to += 4) {
            if (alpha) {
                memcpy(to, from, 4);
                from += 4;
                // Divides the colour by alpha again, rounded to nearest: 64 at alpha 128 gives
                // (16320 + 64) / 128 = 128. Alpha 0 is left out because it would divide by zero,
                // 255 because nothing would change. A colour above its alpha would pass 255 (200
                // at alpha 100 gives 510), hence the min.
                if (premultiplied && to[3] && to[3] != 255)
                    for (int k = 0; k < 3; ++k)
                        to[k] = uint8_t(std::min(255, (to[k] * 255 + to[3] / 2) / to[3]));
            } else {
                memcpy(to, from, 3);
                to[3] = 255;
                from += 3;
            }
        }
    }
    return picture;
}

result<decoded_picture> decode_heif(std::span<const uint8_t> bytes, const std::string &name,
                                    bool autorotate) {
    // The context reads `bytes` in place, which is fine here: `file` ends with this call, and the
    // picture returned owns its pixels.
    result<heif_file> file = heif_file::open(bytes, name);
    if (!file) return file.failed();
    return file->decode(0, autorotate);
}
