// The one place that picks a decoder from a file's first bytes (never its name): the formats
// with decoders of their own (JPEG through libjpeg-turbo, HEIC/HEIF through libheif) are read here,
// every other format through FFmpeg's libraries (media.h).
#pragma once

#include "decoded_picture.h"
#include "media.h"

#include <cstdint>
#include <optional>
#include <span>

// Decodes `bytes` when a decoder of its own reads their format; nothing when FFmpeg is to
// read them. `name` words the failures; `autorotate` off shows the picture as stored.
std::optional<result<decoded_picture>> decode_own_format(std::span<const uint8_t> bytes,
                                                         const std::string &name, bool autorotate);

// Opens the input as a still through decode_own_format when it is a file, standard input (or
// bytes in memory) in such a format; nothing when FFmpeg is to open it, with what was read of
// standard input to tell its format kept in `s.input.head` for FFmpeg to read first.
// A HEIF burst (several top-level images of one size) plays as a clip whose frames are due by
// `clock`.
std::optional<result<std::unique_ptr<frame_source>>> open_own_format(media_settings &s,
                                                                     pipeline_clock &clock);
