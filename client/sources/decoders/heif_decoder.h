// HEIC and HEIF through libheif (with libde265): the primary image with its transformations
// (irot, imir, clap) applied, its alpha plane, and its colour (an ICC profile, or nclx
// primaries) handed on for the conversion to sRGB. AVIF, which is HEIF too, is FFmpeg's.
#pragma once

#include "decoded_picture.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Whether `bytes` start as a HEIC/HEIF file does (an ftyp box naming an HEVC image brand, or
// the plain HEIF brands without AVIF's).
bool looks_like_heif(std::span<const uint8_t> bytes);

// A HEIF file read by libheif (its bytes must outlive it): its top-level images, the primary one
// first, each decoded on demand. A burst (several top-level images) plays as a clip.
class heif_file {
  public:
    heif_file();
    ~heif_file();
    heif_file(heif_file &&) noexcept;
    heif_file &operator=(heif_file &&) noexcept;

    static result<heif_file> open(std::span<const uint8_t> bytes, const std::string &name);
    size_t count() const { return images.size(); }
    // The size image `index` is shown in (turned, cropped), from its headers; 0x0 when unknown.
    std::pair<long, long> shown_size(size_t index) const;
    // Image `index` (0: the primary one), as decode_heif decodes it.
    result<decoded_picture> decode(size_t index, bool autorotate) const;

  private:
    struct held;
    std::unique_ptr<held> file;
    std::vector<uint32_t> images;
    std::string name;
};

// Decodes the primary image in `bytes`; failures are worded for `name`. The primary image's
// stored size is checked against limits::max_area before it is decoded. Without `autorotate`
// the image is shown as stored (no irot, imir or clap). The EXIF Orientation is not applied:
// the transformations are what turn a HEIF upright (phones write both, alike).
result<decoded_picture> decode_heif(std::span<const uint8_t> bytes, const std::string &name,
                                    bool autorotate);
