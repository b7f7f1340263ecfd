// JPEG through libjpeg-turbo, decoded as browsers and image viewers decode it: fancy (smooth)
// chroma upsampling and the accurate integer IDCT; baseline, progressive and arithmetic-coded;
// greyscale, YCbCr, RGB, CMYK and YCCK (Adobe's inverted samples); the EXIF Orientation and an
// embedded ICC profile (APP2, over as many segments as it takes) handed on.
#pragma once

#include "decoded_picture.h"

#include <cstdint>
#include <span>

// Whether `bytes` start as a JPEG does (SOI and a marker).
bool looks_like_jpeg(std::span<const uint8_t> bytes);

// Whether the JPEG in `bytes` is coded in a process libjpeg-turbo decodes (Huffman or arithmetic:
// baseline, extended, progressive): lossless JPEG and JPEG-LS, which FFmpeg decodes, are not.
// Looks at the markers up to the first frame header only.
bool jpeg_process_supported(std::span<const uint8_t> bytes);

// Decodes the JPEG in `bytes`; failures are worded for `name`. A declared size of more than
// limits::max_area pixels is refused before any pixel is decoded.
result<decoded_picture> decode_jpeg(std::span<const uint8_t> bytes, const std::string &name);
