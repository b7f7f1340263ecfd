#include "sources.h"

#include "media.h"
#include "video.h"

result<std::unique_ptr<frame_source>> open_source(const options &o, pipeline_clock &clock) {
    if (o.video)
        return open_video(
            {o.image_path, o.video_width, o.video_height, o.fps > 0 ? o.fps : 25, o.loop}, clock);
    if (!o.made.empty()) return o.made.front().open(o.made.front().value, {clock, o.loop});
    media_settings m{
        {o.image_path, o.input_format, o.input_options, {}}, o.fps, o.loop, o.autorotate, o.fit};
    return open_media(m, clock);
}
