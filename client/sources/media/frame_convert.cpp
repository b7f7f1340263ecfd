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

} // namespace

frame_converter::~frame_converter() {
    sws_freeContext(context);
}

// The threads libswscale converts and scales with: its own slice threads, as many as the
// processor has cores (at most 8: past that the frame's slices are too thin to gain).
static int scale_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return int(cores == 0 ? 1 : cores > 8 ? 8 : cores);
}

bool frame_converter::prepare(const AVFrame *f, unsigned out_width, unsigned out_height) {
    const int flags = scale_flags(f, out_width, out_height);
    const shape wanted{f->width, f->height, f->format, int(out_width), int(out_height), flags};
    if (context && wanted == made) return true;
    sws_freeContext(context);
    context = sws_alloc_context();
    if (!context) return false;
    av_opt_set_int(context, "srcw", f->width, 0);
    av_opt_set_int(context, "srch", f->height, 0);
    av_opt_set_int(context, "src_format", f->format, 0);
    av_opt_set_int(context, "dstw", out_width, 0);
    av_opt_set_int(context, "dsth", out_height, 0);
    av_opt_set_int(context, "dst_format", AV_PIX_FMT_RGBA, 0);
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

static void keep_buffer(void *, uint8_t *) {}

bool frame_converter::convert(const AVFrame *f, uint8_t *out, unsigned out_width,
                              unsigned out_height) {
    const auto format = AVPixelFormat(f->format);
    // libswscale asserts (aborts) on formats it cannot read and on empty frames.
    if (f->width <= 0 || f->height <= 0 || !sws_isSupportedInput(format) || !f->data[0])
        return false;
    if (!prepare(f, out_width, out_height)) return false;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    if (d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && !(d->flags & AV_PIX_FMT_FLAG_PAL)) {
        const int full =
            stored_value(f->color_range) == AVCOL_RANGE_JPEG || full_range_format(f->format);
        const int space = stored_value(f->colorspace);
        const int *table =
            sws_getCoefficients(space >= 0 && space < AVCOL_SPC_NB ? space : SWS_CS_DEFAULT);
        sws_setColorspaceDetails(context, table, full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                                 1 << 16, 1 << 16);
    }
    // The frame to convert into is `out`, held by a buffer that does not free it, so that
    // libswscale writes there rather than into a frame of its own.
    AVFrame *to = av_frame_alloc();
    if (!to) return false;
    to->width = int(out_width);
    to->height = int(out_height);
    to->format = AV_PIX_FMT_RGBA;
    to->data[0] = out;
    to->linesize[0] = int(stride(out_width));
    to->buf[0] =
        av_buffer_create(out, buffer_bytes(out_width, out_height), keep_buffer, nullptr, 0);
    const bool done = to->buf[0] && sws_scale_frame(context, to, f) >= 0 && to->data[0] == out;
    av_frame_free(&to);
    return done;
}
