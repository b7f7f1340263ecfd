#include "frame_convert.h"

#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// Formats that are full range whatever the frame says (the JPEG variants of YUV).
bool full_range_format(int format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return true;
    default: return false;
    }
}

int scale_flags(const AVFrame *f, unsigned out_width, unsigned out_height) {
    if (unsigned(f->width) == out_width && unsigned(f->height) == out_height) return SWS_BICUBIC;
    return uint64_t(out_width) * out_height < uint64_t(f->width) * unsigned(f->height)
               ? SWS_AREA
               : SWS_BICUBIC;
}

// RGB and grey formats of more than 8 bits a sample, which go through 16 bits: libswscale's own
// reduction to 8 bits rounds unlike viewers and not alike on the three channels.
bool deep_format(const AVPixFmtDescriptor *d) {
    if (!d || (d->flags & AV_PIX_FMT_FLAG_PAL)) return false;
    const bool rgb_or_grey = (d->flags & AV_PIX_FMT_FLAG_RGB) || d->nb_components <= 2;
    return rgb_or_grey && d->comp[0].depth > 8;
}

// Rows of 16-bit RGBA start this many samples apart (room for libswscale's blocks, as stride).
size_t wide_stride(unsigned width) {
    return (size_t(width) * 4 + 31) / 32 * 32 + 32;
}

// The threads libswscale converts and scales with: its own slice threads, as many as the
// processor has cores (at most 8: past that the frame's slices are too thin to gain).
int scale_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return int(cores == 0 ? 1 : cores > 8 ? 8 : cores);
}

void keep_buffer(void *, uint8_t *) {}

// Scales `f` into the rows at `data` (`linesize` bytes apart, `bytes` in all) through `context`:
// a frame held by a buffer that does not free it, so that libswscale writes there rather than
// into a frame of its own, on its slice threads.
bool scale_frame(SwsContext *context, const AVFrame *f, uint8_t *data, int linesize, size_t bytes,
                 unsigned width, unsigned height, AVPixelFormat format) {
    AVFrame *to = av_frame_alloc();
    if (!to) return false;
    to->width = int(width);
    to->height = int(height);
    to->format = format;
    to->data[0] = data;
    to->linesize[0] = linesize;
    to->buf[0] = av_buffer_create(data, bytes, keep_buffer, nullptr, 0);
    const bool done = to->buf[0] && sws_scale_frame(context, to, f) >= 0 && to->data[0] == data;
    av_frame_free(&to);
    return done;
}

} // namespace

frame_converter::~frame_converter() {
    sws_freeContext(context);
}

bool frame_converter::prepare(const AVFrame *f, unsigned out_width, unsigned out_height,
                              int out_format) {
    const int flags = scale_flags(f, out_width, out_height);
    const shape wanted{f->width,        f->height,  f->format, int(out_width),
                       int(out_height), out_format, flags};
    if (context && wanted == made) return true;
    sws_freeContext(context);
    context = sws_alloc_context();
    if (!context) return false;
    av_opt_set_int(context, "srcw", f->width, 0);
    av_opt_set_int(context, "srch", f->height, 0);
    av_opt_set_int(context, "src_format", f->format, 0);
    av_opt_set_int(context, "dstw", out_width, 0);
    av_opt_set_int(context, "dsth", out_height, 0);
    av_opt_set_int(context, "dst_format", out_format, 0);
    av_opt_set_int(context, "sws_flags", flags, 0);
    av_opt_set_int(context, "threads", scale_threads(), 0);
    if (sws_init_context(context, nullptr, nullptr) < 0) {
        sws_freeContext(context);
        context = nullptr;
        return false;
    }
    made = wanted;
    return true;
}

bool frame_converter::convert(const AVFrame *f, uint8_t *out, unsigned out_width,
                              unsigned out_height) {
    const auto format = AVPixelFormat(f->format);
    // libswscale asserts (aborts) on formats it cannot read and on empty frames.
    if (f->width <= 0 || f->height <= 0 || !sws_isSupportedInput(format) || !f->data[0])
        return false;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    const bool deep = deep_format(d);
    if (!prepare(f, out_width, out_height, deep ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA))
        return false;
    if (d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && !(d->flags & AV_PIX_FMT_FLAG_PAL)) {
        const int full =
            stored_value(f->color_range) == AVCOL_RANGE_JPEG || full_range_format(f->format);
        const int space = stored_value(f->colorspace);
        const int *table =
            sws_getCoefficients(space >= 0 && space < AVCOL_SPC_NB ? space : SWS_CS_DEFAULT);
        sws_setColorspaceDetails(context, table, full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                                 1 << 16, 1 << 16);
    }
    if (!deep)
        return scale_frame(context, f, out, int(stride(out_width)),
                           buffer_bytes(out_width, out_height), out_width, out_height,
                           AV_PIX_FMT_RGBA);
    const size_t samples = wide_stride(out_width);
    wide.resize(samples * (size_t(out_height) + 1));
    if (!scale_frame(context, f, reinterpret_cast<uint8_t *>(wide.data()), int(samples * 2),
                     wide.size() * 2, out_width, out_height, AV_PIX_FMT_RGBA64))
        return false;
    for (unsigned y = 0; y < out_height; ++y) {
        const uint16_t *from = wide.data() + y * samples;
        uint8_t *to = out + y * stride(out_width);
        for (size_t i = 0; i < size_t(out_width) * 4; ++i)
            to[i] = to_8_bit(from[i]);
    }
    return true;
}
