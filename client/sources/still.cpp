/*
 * Serves one owned picture as a source: next() hands out a view of it once, or on each call with
 * `loop`, numbering the passes from 0.
 */
#include "source.h"

namespace {

class still_picture : public frame_source {
  public:
    still_picture(rgba_image picture, bool loop, std::string note)
        : picture(std::move(picture)), loop(loop), note(std::move(note)) {}

    picture_size size() const override { return {picture.width, picture.height}; }
    bool still() const override { return true; }

    std::optional<timed_frame> next() override {
        if (passes > 0 && !loop) return std::nullopt;
        // The view points into `picture` without copying, so it is valid only while this source
        // lives.
        const frame_view view{picture.width, picture.height, 4, picture.rgba.data()};
        return timed_frame{view, passes++, {}};
    }
    std::string warning() const override { return note; }

  private:
    rgba_image picture;
    bool loop;
    std::string note;
    size_t passes = 0;
};

} // namespace

std::unique_ptr<frame_source> still_source(rgba_image picture, bool loop, std::string warning) {
    return std::make_unique<still_picture>(std::move(picture), loop, std::move(warning));
}
