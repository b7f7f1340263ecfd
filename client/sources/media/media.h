// Pictures and videos through FFmpeg's libraries: anything libavformat opens (image files,
// video containers, standard input, screens and cameras through libavdevice), its first video
// stream decoded frame by frame and converted to RGBA, upright, each frame due at its
// presentation time. A file of one frame is a still.
#pragma once

#include "fit.h"
#include "media_input.h"
#include "source.h"

#include <memory>
#include <optional>

struct media_settings {
    input_request input;
    double fps = 0;    // above 0: replaces the stream's own times
    bool loop = false; // files only
    bool autorotate = true;
    // Video frames are scaled into this box on decoding; pictures and animations are left to
    // the picture resampler.
    std::optional<picture_size> fit;
    // Video frames are scaled in linear light (up to 3840 x 2160 of them; larger ones, and all
    // without, in gamma space, averaging sRGB values).
    bool linear_fit = true;
    // Every frame shown, none passed over when late (benchmarks and fuzzing, which do not wait).
    bool every_frame = false;
    int decoder_threads = 4;
};

// Opens the input and decodes its first frame (a failure when there is none, or when its
// declared size passes limits::max_area). Running out of memory is a failure, never an
// exception. Frames are due by `clock`.
result<std::unique_ptr<frame_source>> open_media(const media_settings &settings,
                                                 pipeline_clock &clock);
