#include "frame_convert.h"

#include "linear_light.h"
#include "row_threads.h"

#include <algorithm>
#include <new>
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

// The area filter where the picture shrinks, bicubic where it grows or keeps its size.
int scale_flags(unsigned width, unsigned height, unsigned out_width, unsigned out_height) {
    return uint64_t(out_width) * out_height < uint64_t(width) * height ? SWS_AREA : SWS_BICUBIC;
}

// A libswscale context from width x height in `format` to out_width x out_height in
// `out_format`, on `threads` slice threads; null where libswscale refuses.
SwsContext *make_scaler(int width, int height, int format, int out_width, int out_height,
                        int out_format, int flags, int threads) {
    SwsContext *context = sws_alloc_context();
    if (!context) return nullptr;
    av_opt_set_int(context, "srcw", width, 0);
    av_opt_set_int(context, "srch", height, 0);
    av_opt_set_int(context, "src_format", format, 0);
    av_opt_set_int(context, "dstw", out_width, 0);
    av_opt_set_int(context, "dsth", out_height, 0);
    av_opt_set_int(context, "dst_format", out_format, 0);
    av_opt_set_int(context, "sws_flags", flags, 0);
    av_opt_set_int(context, "threads", threads, 0);
    if (sws_init_context(context, nullptr, nullptr) < 0) {
        sws_freeContext(context);
        return nullptr;
    }
    return context;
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

// Scales frames in linear light. Each row thread converts its band of the frame's rows (with
// a margin for libswscale's chroma filter, cut off after) with a converter of its own, and turns
// it into planes of linear light while the band is still in the cache; libswscale scales the
// planes on its slice threads; the row threads turn the scaled planes back into RGBA rows. A
// frame whose height is no whole number of chroma rows is converted whole instead (libswscale
// places the chroma of such a frame by its whole height, which no band can repeat). To
// libswscale the planes are a YUV format in name only: it scales a format into the same format
// plane by plane and converts nothing (its planar RGB formats go through YUV on the way, which
// lends each channel a little of the others).
struct frame_converter::light_scaler {
    struct shape {
        unsigned width = 0, height = 0, out_width = 0, out_height = 0;
        bool alpha = false;
        bool operator==(const shape &) const = default;
    };
    // One row thread's own.
    struct band {
        frame_converter converter{1};
        AVFrame *frame = av_frame_alloc(); // the band's rows of the frame, sharing its buffers
        std::vector<uint8_t> rgba;
        bool failed = false;
        ~band() { av_frame_free(&frame); }
    };
    row_threads threads;
    std::vector<std::unique_ptr<band>> bands;
    SwsContext *context = nullptr;
    AVFrame *in = av_frame_alloc(), *out = av_frame_alloc();
    shape made;
    std::vector<uint8_t> whole; // a frame converted whole, for frames that are not banded

    explicit light_scaler(unsigned count) : threads(count) {
        for (unsigned i = 0; i < threads.size(); ++i)
            bands.push_back(std::make_unique<band>());
    }
    ~light_scaler() {
        sws_freeContext(context);
        av_frame_free(&in);
        av_frame_free(&out);
    }

    // Red, green, blue and alpha are libswscale's planes 0 to 3.
    static light_planes planes_of(const AVFrame *f) {
        light_planes p;
        for (int i = 0; i < 4; ++i) {
            p.plane[i] = reinterpret_cast<uint16_t *>(f->data[i]);
            p.stride[i] = size_t(f->linesize[i]) / 2;
        }
        return p;
    }

    static bool make_frame(AVFrame *f, unsigned width, unsigned height, AVPixelFormat format) {
        av_frame_unref(f);
        f->width = int(width);
        f->height = int(height);
        f->format = format;
        return av_frame_get_buffer(f, 64) >= 0;
    }

    bool prepare(const shape &wanted) {
        if (context && wanted == made) return true;
        sws_freeContext(context);
        context = nullptr;
        const AVPixelFormat format = wanted.alpha ? AV_PIX_FMT_YUVA444P16 : AV_PIX_FMT_YUV444P16;
        if (!in || !out || !make_frame(in, wanted.width, wanted.height, format) ||
            !make_frame(out, wanted.out_width, wanted.out_height, format))
            return false;
        context = make_scaler(
            int(wanted.width), int(wanted.height), format, int(wanted.out_width),
            int(wanted.out_height), format,
            scale_flags(wanted.width, wanted.height, wanted.out_width, wanted.out_height),
            scale_threads());
        if (!context) return false;
        made = wanted;
        return true;
    }

    // Rows of luma to a row of chroma, as a power of 2.
    static unsigned chroma_shift(const AVPixFmtDescriptor *d) {
        return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) ? d->log2_chroma_h : 0;
    }

    // Whether `f` converts alike in bands and whole (a Bayer mosaic is demosaicked from the rows
    // around each, which no band of its own has).
    static bool banded(const AVFrame *f) {
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
        if (d && (d->flags & AV_PIX_FMT_FLAG_BAYER)) return false;
        return (unsigned(f->height) & ((1u << chroma_shift(d)) - 1)) == 0;
    }

    // Rows [first, end) of `f` into the planes of linear light, through `b`.
    bool to_planes(const AVFrame *f, unsigned first, unsigned end, bool alpha, band &b) {
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
        const unsigned shift = chroma_shift(d);
        const unsigned margin = shift ? 8 : 0;
        const unsigned low = first > margin ? first - margin : 0;
        const unsigned high = std::min(unsigned(f->height), end + margin);
        av_frame_unref(b.frame);
        if (av_frame_ref(b.frame, f) < 0) return false;
        b.frame->height = int(high - low);
        for (int p = 0; p < AV_NUM_DATA_POINTERS && b.frame->data[p]; ++p) {
            if (p == 1 && d && (d->flags & AV_PIX_FMT_FLAG_PAL)) break; // the palette
            const unsigned rows = (p == 1 || p == 2) ? low >> shift : low;
            b.frame->data[p] += ptrdiff_t(rows) * b.frame->linesize[p];
        }
        const unsigned width = unsigned(f->width);
        b.rgba.resize(buffer_bytes(width, high - low));
        const bool converted = b.converter.convert(b.frame, b.rgba.data(), width, high - low);
        av_frame_unref(b.frame);
        if (!converted) return false;
        to_light(b.rgba.data() + (first - low) * stride(width), stride(width), width, end - first,
                 alpha, planes_from(planes_of(in), first));
        return true;
    }

    // Scales `f` into `to`; `converted`, when given, is `f` converted already (RGBA, rows
    // stride(width) apart).
    bool scale(const AVFrame *f, const uint8_t *converted, uint8_t *to, const shape &wanted) {
        if (!prepare(wanted)) return false;
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
        // Bands start on rows that begin a row of chroma.
        const unsigned step = 1u << chroma_shift(d);
        const unsigned height = wanted.height, row = unsigned(stride(wanted.width));
        threads.run((height + step - 1) / step, [&](unsigned part, unsigned first, unsigned end) {
            band &b = *bands[part];
            first = std::min(height, first * step);
            end = std::min(height, end * step);
            b.failed = false;
            if (first == end) return;
            if (converted) {
                to_light(converted + size_t(first) * row, row, wanted.width, end - first,
                         wanted.alpha, planes_from(planes_of(in), first));
                return;
            }
            try {
                b.failed = !to_planes(f, first, end, wanted.alpha, b);
            } catch (const std::bad_alloc &) {
                b.failed = true;
            }
        });
        for (const auto &b : bands)
            if (b->failed) return false;
        if (sws_scale_frame(context, out, in) < 0) return false;
        const light_planes scaled = planes_of(out);
        threads.run(wanted.out_height, [&](unsigned, unsigned first, unsigned end) {
            from_light(planes_from(scaled, first), wanted.out_width, end - first, wanted.alpha,
                       to + first * stride(wanted.out_width), stride(wanted.out_width));
        });
        return true;
    }
};

frame_converter::frame_converter(int threads) : threads(threads > 0 ? threads : scale_threads()) {}

frame_converter::frame_converter(frame_converter &&other) noexcept
    : linear(other.linear), threads(other.threads), context(other.context), made(other.made),
      wide(std::move(other.wide)), scaler(std::move(other.scaler)) {
    other.context = nullptr;
}

frame_converter::~frame_converter() {
    sws_freeContext(context);
}

bool frame_converter::prepare(const AVFrame *f, unsigned out_width, unsigned out_height,
                              int out_format) {
    const int flags = scale_flags(unsigned(f->width), unsigned(f->height), out_width, out_height);
    const shape wanted{f->width,        f->height,  f->format, int(out_width),
                       int(out_height), out_format, flags};
    if (context && wanted == made) return true;
    sws_freeContext(context);
    context = make_scaler(f->width, f->height, f->format, int(out_width), int(out_height),
                          out_format, flags, threads);
    if (!context) return false;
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
    const bool scaled = unsigned(f->width) != out_width || unsigned(f->height) != out_height;
    if (scaled && linear) {
        if (!scaler) scaler = std::make_unique<light_scaler>(unsigned(threads));
        const bool alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
        const light_scaler::shape wanted{unsigned(f->width), unsigned(f->height), out_width,
                                         out_height, alpha};
        if (light_scaler::banded(f)) return scaler->scale(f, nullptr, out, wanted);
        std::vector<uint8_t> &whole = scaler->whole;
        whole.resize(buffer_bytes(wanted.width, wanted.height));
        return convert(f, whole.data(), wanted.width, wanted.height) &&
               scaler->scale(f, whole.data(), out, wanted);
    }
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
