/*
 * Settles the size to send, then returns the source itself or a wrapper that scales first and
 * dithers second. `prepare` reads the source's size, has `sent_size` fit and check it, and
 * collects a warning and a note. The wrapper makes a still ready once and a moving picture frame
 * by frame, in buffers that it owns and its views point into. Failures travel back as values:
 * through `result` before playing, through `failed()` afterwards.
 */
#include "prepare.h"

#include "dither.h"
#include "wire_limits.h"

#include <vector>

namespace {

class prepared_frames : public frame_source {
  public:
    // The parameter `source` is empty once moved from, so the size is read through the member,
    // which must stay declared before `from`. A type that loses no bits becomes -1, the mark for
    // no dithering.
    prepared_frames(std::unique_ptr<frame_source> source, picture_size to, int dither_type)
        : source(std::move(source)), from(this->source->size()), to(to),
          dither_type(dither::lossy(dither_type) ? dither_type : -1) {}

    picture_size size() const override { return to; }
    bool still() const override { return source->still(); }

    std::optional<timed_frame> next() override {
        std::optional<timed_frame> frame = source->next();
        if (!frame) return frame;
        // A still's every frame is the same picture: it is made ready once.
        if (!source->still() || !ready) {
            // Ends the frames just as a finished source would; `why` is set by then, so `failed()`
            // tells the two apart.
            if (!make_ready(frame->view)) return std::nullopt;
            ready = true;
        }
        frame->view = view;
        return frame;
    }
    std::optional<clock_type::time_point> end() const override { return source->end(); }
    std::optional<error> failed() const override { return why ? why : source->failed(); }
    std::string warning() const override { return source->warning(); }

  private:
    std::unique_ptr<frame_source> source;
    picture_size from, to;
    int dither_type;
    bool ready = false;
    std::optional<error> why;
    // Reused from frame to frame: a moving picture's next frame overwrites the pixels of the one
    // before.
    std::vector<uint8_t> scaled;
    rgba_image dithered;
    frame_view view;

    bool make_ready(const frame_view &in) {
        // Keeps the input's `row_bytes`, since its rows may be padded.
        view = {to.width, to.height, in.channels, in.data, in.row_bytes};
        if (from != to) {
            scaled.resize(size_t(to.width) * to.height * in.channels);
            if (!scale_rows(in)) {
                why = failure(std::string("not enough memory to scale the ") +
                              (source->still() ? "picture" : "frames"));
                return false;
            }
            view = {to.width, to.height, in.channels, scaled.data()};
        }
        if (dither_type < 0) return true;
        // Dithering works on a copy, which leaves the undithered pixels intact. For moving
        // pictures `rgba` holds `in.channels` bytes a pixel, so three for RGB.
        copy_packed(view, dithered.rgba);
        dithered.width = to.width, dithered.height = to.height;
        if (source->still()) {
            // `diffuse` steps four bytes a pixel, so this branch relies on a still having four
            // channels.
            dither::diffuse(dithered, dither_type);
            // Must come before `view.data` is redirected to the dithered copy. Without scaling
            // this points at the source's own pixels, which then have to outlive the view.
            view.undithered = view.row_bytes == 0 ? view.data : nullptr;
        } else {
            dither::ordered(dithered.rgba.data(), to.width, to.height, in.channels, dither_type);
        }
        view.data = dithered.rgba.data();
        // The copy is packed; a `row_bytes` left over from the input would misplace its rows.
        view.row_bytes = 0;
        return true;
    }

    // `scale_pixels` takes no row length and expects packed rows. At 100 RGB pixels a row, a
    // `row_bytes` of 0 or 300 goes straight in, while 304 is packed first.
    bool scale_rows(const frame_view &in) {
        if (in.row_bytes == 0 || in.row_bytes == size_t(in.width) * in.channels)
            return scale_pixels(in.data, from, in.channels, scaled.data(), to);
        std::vector<uint8_t> packed;
        copy_packed(in, packed);
        return scale_pixels(packed.data(), from, in.channels, scaled.data(), to);
    }

    static void copy_packed(const frame_view &f, std::vector<uint8_t> &out) {
        const size_t row = size_t(f.width) * f.channels;
        out.resize(row * f.height);
        for (unsigned y = 0; y < f.height; ++y)
            std::copy(f.row(y), f.row(y) + row, out.data() + y * row);
    }
};

} // namespace

result<picture_size> sent_size(unsigned width, unsigned height,
                               const std::optional<picture_size> &fit) {
    if (!fit) return picture_size{width, height};
    const picture_size size = fitted_size(width, height, *fit);
    // 1920x1080 fitted into 3000x1000 meets the height first and gives 1778x1000; that result is
    // measured, not the box.
    if (long(size.width) * long(size.height) > limits::max_area)
        return bad_usage("--fit " + std::to_string(fit->width) + "x" + std::to_string(fit->height) +
                         " would scale the picture to " + std::to_string(size.width) + "x" +
                         std::to_string(size.height) + ", more than the at most " +
                         std::to_string(limits::max_area) + " pixels that are made in memory");
    return size;
}

result<prepared> prepare(std::unique_ptr<frame_source> source, const prepare_settings &s) {
    const picture_size from = source->size();
    result<picture_size> to = sent_size(from.width, from.height, s.fit);
    if (!to) return to.failed();
    prepared p;
    if (dither::lossy(s.dither_type) && !source->still())
        p.warning = "type " + std::to_string(s.dither_type) +
                    ": the colours of every frame are dithered to " +
                    (s.dither_type == 4 ? "3-3-2" : "2-2-2") +
                    " levels, with a pattern fixed to the screen";
    // Exactly 1920x1080 gets no note, 1920x1081 does.
    if (!s.fit && (from.width > 1920 || from.height > 1080)) {
        const bool one = source->still();
        p.note = std::string(one ? "the picture is " : "the frames are ") +
                 std::to_string(from.width) + "x" + std::to_string(from.height) +
                 (one ? " and goes as it is" : " and go as they are") +
                 ", larger than a 1920x1080 screen: --fit WxH scales " + (one ? "it" : "them") +
                 " to the screen's size";
    }
    // An unchanged size alone is not enough to skip the wrapper: types 4 and 5 still need their
    // dither.
    if (from == *to && !dither::lossy(s.dither_type))
        p.source = std::move(source);
    else
        p.source = std::make_unique<prepared_frames>(std::move(source), *to, s.dither_type);
    return p;
}
