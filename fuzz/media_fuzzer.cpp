// Fuzzes the sender's decode-to-frames path: bytes probed and decoded by FFmpeg's libraries,
// converted, turned upright and played frame by frame, as a file or standard input would be.
#include "media.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    media_settings s;
    s.input.memory = {data, size};
    s.fit = picture_size{64, 48};
    s.every_frame = true;
    result<std::unique_ptr<frame_source>> source = open_media(s, real_clock());
    if (!source) return 0;
    frame_source &frames = **source;
    const picture_size shown = frames.size();
    volatile uint8_t sum = 0;
    // A few frames are enough to reach composition, conversion and the passing over of frames.
    for (int i = 0; i < 16; ++i) {
        std::optional<timed_frame> f = frames.next();
        if (!f) break;
        if (f->view.width != shown.width || f->view.height != shown.height) __builtin_trap();
        for (unsigned y = 0; y < f->view.height; ++y)
            sum = sum + f->view.row(y)[size_t(f->view.width) * f->view.channels - 1];
    }
    return 0;
}
