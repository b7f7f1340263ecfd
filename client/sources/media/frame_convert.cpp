#include "frame_convert.h"

extern "C" {
#include <libavutil/frame.h>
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

} // namespace

frame_converter::~frame_converter() {
    sws_freeContext(context);
}

bool frame_converter::convert(const AVFrame *f, uint8_t *out, unsigned out_width,
                              unsigned out_height) {
    const auto format = AVPixelFormat(f->format);
    // libswscale asserts (aborts) on formats it cannot read and on empty frames.
    if (f->width <= 0 || f->height <= 0 || !sws_isSupportedInput(format) || !f->data[0])
        return false;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    const bool deep = deep_format(d);
    context =
        sws_getCachedContext(context, f->width, f->height, format, int(out_width), int(out_height),
                             deep ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGBA,
                             scale_flags(f, out_width, out_height), nullptr, nullptr, nullptr);
    if (!context) return false;
    if (d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && !(d->flags & AV_PIX_FMT_FLAG_PAL)) {
        const int full =
            stored_value(f->color_range) == AVCOL_RANGE_JPEG || full_range_format(f->format);
        const int space = stored_value(f->colorspace);
        const int *table =
            sws_getCoefficients(space >= 0 && space < AVCOL_SPC_NB ? space : SWS_CS_DEFAULT);
        sws_setColorspaceDetails(context, table, full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                                 1 << 16, 1 << 16);
    }
    if (!deep) {
        uint8_t *planes[4] = {out, nullptr, nullptr, nullptr};
        const int strides[4] = {int(stride(out_width)), 0, 0, 0};
        return sws_scale(context, f->data, f->linesize, 0, f->height, planes, strides) ==
               int(out_height);
    }
    const size_t samples = wide_stride(out_width);
    wide.resize(samples * (size_t(out_height) + 1));
    uint8_t *planes[4] = {reinterpret_cast<uint8_t *>(wide.data()), nullptr, nullptr, nullptr};
    const int strides[4] = {int(samples * 2), 0, 0, 0};
    if (sws_scale(context, f->data, f->linesize, 0, f->height, planes, strides) != int(out_height))
        return false;
    for (unsigned y = 0; y < out_height; ++y) {
        const uint16_t *from = wide.data() + y * samples;
        uint8_t *to = out + y * stride(out_width);
        for (size_t i = 0; i < size_t(out_width) * 4; ++i)
            to[i] = to_8_bit(from[i]);
    }
    return true;
}
