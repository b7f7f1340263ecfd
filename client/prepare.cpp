/*
 * Wraps a frame source in another one that scales and dithers, and does so only when one of the
 * two is needed. Each `next()` pulls one frame from the inner source, puts it into a shared buffer
 * at the new size and dithers it there. `prepare_frames` takes its size as given; the area limit
 * is kept by `sent_size`, which `fit_still` calls itself.
 */
#include "prepare.h"

#include "dither.h"
#include "fail.h"

#include <vector>

namespace {

// Scaled pictures are made in memory; beyond this many pixels a typo would exhaust it.
constexpr long max_area = 1L << 25;

class prepared_frames : public frame_source {
  public:
    prepared_frames(std::unique_ptr<frame_source> source, picture_size from, picture_size to,
                    int dither_type)
        : source(std::move(source)), from(from), to(to), dither_type(dither_type) {}

    // The returned view points into `buffer`, so its pixels last only until the next call or the
    // end of this object.
    std::optional<timed_frame> next() override {
        std::optional<timed_frame> frame = source->next();
        if (!frame) return frame;
        const frame_view &in = frame->view;
        buffer.resize(size_t(to.width) * to.height * in.channels);
        // Even at an unchanged size the pixels are copied, because the dither writes in place.
        if (from == to)
            std::copy(in.data, in.data + buffer.size(), buffer.begin());
        else if (!scale_pixels(in.data, from, in.channels, buffer.data(), to))
            fail("not enough memory to scale the frames");
        // Comes after scaling, which would otherwise blend the dithered colours into ones between
        // the levels.
        dither::ordered(buffer.data(), to.width, to.height, in.channels, dither_type);
        frame->view = {to.width, to.height, in.channels, buffer.data()};
        return frame;
    }
    std::optional<clock_type::time_point> end() const override { return source->end(); }
    std::string error() const override { return source->error(); }
    std::string warning() const override { return source->warning(); }

  private:
    std::unique_ptr<frame_source> source;
    picture_size from, to;
    int dither_type;
    std::vector<uint8_t> buffer;
};

} // namespace

picture_size sent_size(unsigned width, unsigned height, const std::optional<picture_size> &fit) {
    if (!fit) return {width, height};
    const picture_size size = fitted_size(width, height, *fit);
    // A 100x50 picture fitted into 10000x10000 becomes 10000x5000, 50000000 pixels against a limit
    // of 33554432, and is refused. A picture sent without a box is not checked.
    if (long(size.width) * long(size.height) > max_area)
        usage_error("--fit " + std::to_string(fit->width) + "x" + std::to_string(fit->height) +
                    " would scale the picture to " + std::to_string(size.width) + "x" +
                    std::to_string(size.height) + ", more than the at most " +
                    std::to_string(max_area) + " pixels that are made in memory");
    return size;
}

rgba_image fit_still(rgba_image image, const std::optional<picture_size> &fit) {
    if (!fit) return image;
    auto scaled = scale_image(image, sent_size(image.width, image.height, fit));
    if (!scaled) fail("not enough memory to scale the picture");
    return std::move(*scaled);
}

std::unique_ptr<frame_source> prepare_frames(std::unique_ptr<frame_source> source, unsigned width,
                                             unsigned height, picture_size size, int dither_type) {
    const picture_size from{width, height};
    if (from == size && !dither::lossy(dither_type)) return source;
    return std::make_unique<prepared_frames>(std::move(source), from, size, dither_type);
}
