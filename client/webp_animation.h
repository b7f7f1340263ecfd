// Animated WebP, composed frame by frame by libwebp's own animation decoder.
#pragma once

#include "source.h"

#include <memory>
#include <string>

// `fps` above 0 replaces the stored durations; with `loop` the frames play again and again.
result<std::unique_ptr<frame_source>> open_webp_animation(const std::string &path, double fps,
                                                          bool loop);
