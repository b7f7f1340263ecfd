// An animated WebP as a clip, through libwebpdemux's animation decoder: frames decoded one at a
// time and composed on the canvas as browsers compose them (blending, disposal to transparent),
// alpha kept, each shown for its stored duration. An embedded ICC profile is applied to sRGB.
#pragma once

#include "error.h"
#include "source.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

// `fps` above 0 replaces the stored durations (a duration of 0 counts as 100 ms, as for GIF);
// with `loop` the frames play again and again; the last frame is held for its duration (end()).
// Nothing but a failure for a file that is not an animated WebP: a single-frame WebP is not this
// source's (the caller shows it as a still). A canvas of more than limits::max_area pixels is
// refused before anything is decoded. Frames are due by `clock`.
result<std::unique_ptr<frame_source>> open_webp_animation(const std::string &path, double fps,
                                                          bool loop, pipeline_clock &clock);

// True when the bytes at the front of a file are an animated WebP (RIFF....WEBPVP8X with the
// animation flag).
bool is_animated_webp(std::span<const uint8_t> head);
