// HEIC and HEIF through libheif (with libde265): the primary image with its transformations
// (irot, imir, clap) applied, its alpha plane, and its colour (an ICC profile, or nclx
// primaries) handed on for the conversion to sRGB. AVIF, which is HEIF too, is FFmpeg's.
#pragma once

#include "decoded_picture.h"

#include <cstdint>
#include <span>

// Whether `bytes` start as a HEIC/HEIF file does (an ftyp box naming an HEVC image brand, or
// the plain HEIF brands without AVIF's).
bool looks_like_heif(std::span<const uint8_t> bytes);

// Decodes the primary image in `bytes`; failures are worded for `name`. The primary image's
// stored size is checked against limits::max_area before it is decoded. Without `autorotate`
// the image is shown as stored (no irot, imir or clap). The EXIF Orientation is not applied:
// the transformations are what turn a HEIF upright (phones write both, alike).
result<decoded_picture> decode_heif(std::span<const uint8_t> bytes, const std::string &name,
                                    bool autorotate);
