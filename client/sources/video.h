// Raw video: frames of W x H rgb24 pixels back to back, as `ffmpeg -f rawvideo -pix_fmt rgb24`
// writes them, from a file or standard input, played as they arrive.
#pragma once

#include "source.h"

#include <memory>
#include <string>

struct video_settings {
    std::string path; // "-" is standard input
    unsigned width = 0, height = 0;
    double fps = 25;
    bool loop = false; // start again at the end (files only)
};

// Opens the stream and starts reading it on a thread of its own into a few frame buffers: memory
// stays bounded for a stream of any length. Frames are due by `clock`.
result<std::unique_ptr<frame_source>> open_video(const video_settings &settings,
                                                 pipeline_clock &clock);
