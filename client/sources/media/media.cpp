#include "media.h"

#include "colour.h"
#include "frame_convert.h"
#include "frame_slots.h"
#include "orientation.h"
#include "picture_decoders.h"
#include "webp_animation.h"
#include "wire_limits.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <zlib.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

namespace {

struct codec_closer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct frame_closer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct packet_closer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using codec_handle = std::unique_ptr<AVCodecContext, codec_closer>;
using frame_handle = std::unique_ptr<AVFrame, frame_closer>;
using packet_handle = std::unique_ptr<AVPacket, packet_closer>;

std::string size_text(long width, long height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Formats whose frames are pictures (or animations of them): fitted later in linear light.
bool picture_codec(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_PNG:
    case AV_CODEC_ID_APNG:
    case AV_CODEC_ID_GIF:
    case AV_CODEC_ID_MJPEG:
    case AV_CODEC_ID_WEBP:
    case AV_CODEC_ID_BMP:
    case AV_CODEC_ID_TIFF:
    case AV_CODEC_ID_PPM:
    case AV_CODEC_ID_PGM:
    case AV_CODEC_ID_PAM:
    case AV_CODEC_ID_TARGA: return true;
    default: return false;
    }
}

// A GIF's logical screen background colour (its global colour table's entry), from the file's
// first bytes; black where there is none, or the bytes cannot be read again (standard input).
std::array<uint8_t, 3> gif_background(const input_request &in) {
    std::vector<uint8_t> head(13 + 3 * 256);
    size_t got = 0;
    if (!in.memory.empty()) {
        got = std::min(head.size(), in.memory.size());
        memcpy(head.data(), in.memory.data(), got);
    } else if (in.input_format.empty() && !in.path.empty() && in.path != "-") {
        if (FILE *f = fopen(in.path.c_str(), "rb")) {
            got = fread(head.data(), 1, head.size(), f);
            fclose(f);
        }
    }
    if (got < 13 || memcmp(head.data(), "GIF8", 4) != 0 || !(head[10] & 0x80)) return {0, 0, 0};
    const size_t colours = size_t(2) << (head[10] & 7), index = head[11];
    const size_t at = 13 + 3 * index;
    if (index >= colours || at + 3 > got) return {0, 0, 0};
    return {head[at], head[at + 1], head[at + 2]};
}

std::string too_many_pixels(const std::string &name, long width, long height) {
    return name + ": its " + size_text(width, height) + " pixels are more than the at most " +
           std::to_string(limits::max_area) + " that are made in memory";
}

// What decoding may hold in frames at once, in bytes: the pipeline's own copies of a frame (in
// RGBA, for the encoder) come on top, so that no input makes the sender use more than 1 GiB.
constexpr size_t decode_budget_bytes = size_t(512) << 20;

// The largest frames fitted in linear light (4K UHD): a frame made there takes 10 bytes a pixel
// of its own size beside the decoder's (its planes of linear light and its rows in RGBA), for
// each of the two frames made at once; larger ones are fitted in gamma space, within the budget.
constexpr long linear_fit_area = 3840L * 2160;

// The frames a decoder of video may hold as references: what H.264's and HEVC's levels allow,
// 6 at the largest pictures made in memory, more for smaller ones, at most 16.
size_t reference_frames(long width, long height) {
    const long pixels = std::max(1L, width * height);
    return size_t(std::clamp((6 * limits::max_area + pixels - 1) / pixels, 6L, 16L));
}

// How many threads may decode the stream within decode_budget_bytes: a picture's one frame on
// one thread; a video's references, the two frames the source keeps (shown and ahead) and a
// frame in work for each thread. 0 with the reason when even one thread is too many.
int threads_within_budget(const AVCodecParameters *par, bool picture, int wanted,
                          const std::string &name, std::string &why) {
    const AVPixelFormat format = AVPixelFormat(par->format);
    // (Asked only of a size it takes: it logs a refusal, which would stand as libav's reason.)
    const int exact = format == AV_PIX_FMT_NONE || par->width <= 0 || par->height <= 0
                          ? -1
                          : av_image_get_buffer_size(format, par->width, par->height, 64);
    // Unknown: as many bytes as 16-bit samples of three full planes take.
    const size_t frame = exact > 0 ? size_t(exact) : size_t(par->width) * size_t(par->height) * 6;
    const size_t held = picture ? 0 : reference_frames(par->width, par->height) + 2;
    const size_t fit = decode_budget_bytes / std::max<size_t>(1, frame);
    if (fit < held + 1) {
        const char *format_name = format == AV_PIX_FMT_NONE ? nullptr : av_get_pix_fmt_name(format);
        why = name + ": decoding its " + size_text(par->width, par->height) +
              (format_name ? std::string(" ") + format_name : std::string()) + " frames (" +
              std::to_string((frame + (1 << 20) - 1) >> 20) + " MiB each, " +
              std::to_string(held + 1) + " held at once) takes more than the " +
              std::to_string(decode_budget_bytes >> 20) + " MiB it may";
        return 0;
    }
    return picture ? 1 : int(std::min<size_t>(size_t(std::max(1, wanted)), fit - held));
}

// The input's first video stream and its decoder, opened.
struct decoding {
    std::vector<uint8_t> bytes; // the file, where it is read from memory
    std::string untagged;       // why its frames are untagged, decided before decoding
    input_handle input;
    codec_handle codec;
    int stream = -1;
    packet_handle packet{av_packet_alloc()};
    bool flushed = false, ended = false;
    std::string broke; // why decoding stopped early, if it did
    int last_code = 0;

    AVStream *video() const { return input->streams[stream]; }

    // The next decoded frame into `frame`; false at the end (see `broke`).
    bool next(AVFrame *frame) {
        for (;;) {
            int code = avcodec_receive_frame(codec.get(), frame);
            if (code == 0) return true;
            if (code == AVERROR_EOF || (code != AVERROR(EAGAIN) && flushed)) return stop(code);
            if (code != AVERROR(EAGAIN)) last_code = code;
            if (flushed) return stop(AVERROR_EOF);
            code = av_read_frame(input.get(), packet.get());
            if (code < 0) {
                if (code != AVERROR_EOF) broke = libav_reason(code);
                if (input_overflowed(input.get()))
                    broke = "standard input holds more than " +
                            std::to_string(max_still_input >> 20) + " MiB for one picture";
                avcodec_send_packet(codec.get(), nullptr);
                flushed = true;
                continue;
            }
            if (packet->stream_index == stream) {
                code = avcodec_send_packet(codec.get(), packet.get());
                if (code < 0 && code != AVERROR(EAGAIN)) last_code = code;
            }
            av_packet_unref(packet.get());
        }
    }
    bool stop(int code) {
        if (code != AVERROR_EOF && broke.empty()) broke = libav_reason(code);
        ended = true;
        return false;
    }
};

// The size of a PNG iCCP chunk's profile once inflated, counted up to `most` + 1 bytes (so that
// a profile that inflates to gigabytes costs no more than reading a little past the bound).
size_t inflated_size(const uint8_t *z, size_t size, size_t most) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return 0;
    stream.next_in = const_cast<uint8_t *>(z);
    stream.avail_in = uInt(std::min<size_t>(size, UINT32_MAX));
    std::vector<uint8_t> out(64 << 10);
    size_t total = 0;
    int code = Z_OK;
    while (code == Z_OK && total <= most) {
        stream.next_out = out.data();
        stream.avail_out = uInt(out.size());
        code = inflate(&stream, Z_NO_FLUSH);
        total += out.size() - stream.avail_out;
        if (stream.avail_out == out.size() && code == Z_BUF_ERROR) break;
    }
    inflateEnd(&stream);
    return total;
}

// FFmpeg inflates a PNG's colour profile whole, however large, before anything can look at it:
// a PNG file whose iCCP chunk inflates past max_profile_bytes is read into `bytes` with that
// chunk renamed to an ancillary chunk no decoder knows, so that it is passed over. Returns why
// the picture is then untagged; empty when the file was left alone.
std::string without_large_profile(const std::string &path, std::vector<uint8_t> &bytes) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    uint8_t head[8];
    const bool png = fread(head, 1, 8, f) == 8 && memcmp(head, signature, 8) == 0;
    long chunk_at = 8, profile_at = -1;
    uint32_t profile_size = 0;
    for (uint8_t h[8];
         png && profile_at < 0 && fseek(f, chunk_at, SEEK_SET) == 0 && fread(h, 1, 8, f) == 8;) {
        const uint32_t length = uint32_t(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
        if (memcmp(h + 4, "iCCP", 4) == 0) profile_at = chunk_at, profile_size = length;
        if (memcmp(h + 4, "IDAT", 4) == 0 || memcmp(h + 4, "IEND", 4) == 0) break;
        chunk_at += 12 + long(length);
    }
    std::vector<uint8_t> chunk(profile_at >= 0 ? profile_size : 0);
    const bool read = profile_at >= 0 && fseek(f, profile_at + 8, SEEK_SET) == 0 &&
                      fread(chunk.data(), 1, chunk.size(), f) == chunk.size();
    // A name of 1 to 79 bytes, its 0, the compression method, then the zlib stream.
    const uint8_t *end_of_name = read ? static_cast<const uint8_t *>(memchr(
                                            chunk.data(), 0, std::min<size_t>(80, chunk.size())))
                                      : nullptr;
    const size_t z_at = end_of_name ? size_t(end_of_name - chunk.data()) + 2 : chunk.size();
    const size_t inflated =
        z_at < chunk.size()
            ? inflated_size(chunk.data() + z_at, chunk.size() - z_at, max_profile_bytes)
            : 0;
    std::string why;
    if (inflated > max_profile_bytes && fseek(f, 0, SEEK_END) == 0) {
        const long size = ftell(f);
        bytes.resize(size > 0 ? size_t(size) : 0);
        if (size > 0 && fseek(f, 0, SEEK_SET) == 0 &&
            fread(bytes.data(), 1, bytes.size(), f) == bytes.size()) {
            memcpy(bytes.data() + profile_at + 4, "iCCp", 4);
            why = "its colour profile is larger than the " +
                  std::to_string(max_profile_bytes >> 20) + " MiB that are read";
        } else {
            bytes.clear();
        }
    }
    fclose(f);
    return why;
}

// `render_at`: the size a vector picture (SVG) is drawn at, instead of its own.
result<decoding> open_decoding(const media_settings &s,
                               std::optional<picture_size> render_at = std::nullopt) {
    const std::string name = input_name(s.input);
    decoding d;
    input_request request = s.input;
    if (request.memory.empty() && request.input_format.empty() && request.path != "-" &&
        !request.path.empty()) {
        d.untagged = without_large_profile(request.path, d.bytes);
        if (!d.bytes.empty()) request.memory = d.bytes;
    }
    result<input_handle> input = open_input(request);
    if (!input) return input.failed();
    d.input = std::move(*input);
    const AVCodec *decoder = nullptr;
    d.stream = av_find_best_stream(d.input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (d.stream < 0 || !decoder)
        return failure(name + (d.stream == AVERROR_DECODER_NOT_FOUND
                                   ? ": no decoder for its video"
                                   : ": holds no picture or video"));
    const AVCodecParameters *par = d.video()->codecpar;
    if (long(par->width) * long(par->height) > limits::max_area)
        return failure(too_many_pixels(name, par->width, par->height));
    d.codec.reset(avcodec_alloc_context3(decoder));
    if (!d.codec || !d.packet) return failure(name + ": not enough memory");
    avcodec_parameters_to_context(d.codec.get(), par);
    d.codec->max_pixels = decoder_max_pixels;
    // Pictures decode on one thread: FFmpeg 5.1's WebP decoder with frame threads aborts on
    // some corrupt files (an assertion in decode.c, the command line too); pictures gain little
    // from threads anyway. Video on as many as its frames leave room for.
    const bool picture = picture_codec(decoder->id);
    std::string too_much;
    const int threads =
        threads_within_budget(par, picture, picture ? 1 : s.decoder_threads, name, too_much);
    if (threads == 0) return failure(too_much);
    d.codec->thread_count = threads;
    d.codec->pkt_timebase = d.video()->time_base;
    AVDictionary *options = nullptr;
    if (render_at && decoder->id == AV_CODEC_ID_SVG) {
        av_dict_set_int(&options, "width", render_at->width, 0);
        av_dict_set_int(&options, "height", render_at->height, 0);
        av_dict_set_int(&options, "keep_ar", 0, 0);
    }
    const int code = avcodec_open2(d.codec.get(), decoder, &options);
    av_dict_free(&options);
    if (code < 0)
        return failure(name + ": cannot decode its " + decoder->name + " (" + libav_reason(code) +
                       ")");
    return d;
}

// What a frame carries about its colours, for the conversion to sRGB. A profile larger than
// max_profile_bytes is not read: the frame is untagged, and `why_untagged` says so.
colour_info colours_of(const AVFrame *f, std::string &why_untagged) {
    colour_info info;
    if (const AVFrameSideData *icc = av_frame_get_side_data(f, AV_FRAME_DATA_ICC_PROFILE)) {
        if (icc->size > max_profile_bytes) {
            why_untagged = "its colour profile of " + std::to_string(icc->size) +
                           " bytes is larger than the " + std::to_string(max_profile_bytes >> 20) +
                           " MiB that are read";
            return info;
        }
        info.icc.assign(icc->data, icc->data + icc->size);
    }
    const int transfer = stored_value(f->color_trc);
    if (transfer == AVCOL_TRC_GAMMA22) info.gamma = 1 / 2.2;
    if (transfer == AVCOL_TRC_GAMMA28) info.gamma = 1 / 2.8;
    // FFmpeg 5.1's PNG decoder gives gAMA as the tag "gamma" ("55556/100000") and cHRM as
    // mastering display primaries; those mean something else in video, so they are read only
    // beside a gAMA.
    const AVDictionaryEntry *gamma = av_dict_get(f->metadata, "gamma", nullptr, 0);
    int num = 0, den = 0;
    if (!gamma || sscanf(gamma->value, "%d/%d", &num, &den) != 2 || num <= 0 || den <= 0)
        return info;
    info.gamma = double(num) / den;
    // A gAMA within 1% of 1/2.2 and no other colour chunk is sRGB, as browsers read it (and as
    // ImageMagick writes it into every PNG): shown as stored.
    const bool near_srgb = std::abs(info.gamma * 2.2 - 1) <= 0.01;
    if (const AVFrameSideData *m =
            av_frame_get_side_data(f, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
        const auto *display = reinterpret_cast<const AVMasteringDisplayMetadata *>(m->data);
        if (display->has_primaries) {
            const AVRational *p = &display->display_primaries[0][0];
            info.chrm = std::array<double, 8>{av_q2d(display->white_point[0]),
                                              av_q2d(display->white_point[1]),
                                              av_q2d(p[0]),
                                              av_q2d(p[1]),
                                              av_q2d(p[2]),
                                              av_q2d(p[3]),
                                              av_q2d(p[4]),
                                              av_q2d(p[5])};
        }
    }
    if (near_srgb && !info.chrm && info.icc.empty()) info.gamma = 0;
    return info;
}

// The EXIF Orientation a decoded picture carries (JPEG), else upright.
int frame_orientation(const AVFrame *f) {
    if (const AVFrameSideData *m = av_frame_get_side_data(f, AV_FRAME_DATA_DISPLAYMATRIX))
        if (m->size >= 9 * sizeof(int32_t)) {
            const auto *matrix = reinterpret_cast<const int32_t *>(m->data);
            // A mirrored matrix (negative determinant) is a flip and a turn.
            const double det = double(matrix[0]) * matrix[4] - double(matrix[1]) * matrix[3];
            const int turned = orientation_of_rotation(av_display_rotation_get(matrix));
            if (det >= 0) return turned;
            static constexpr int flipped[9] = {0, 2, 0, 4, 0, 0, 7, 0, 5};
            return flipped[turned];
        }
    if (const AVDictionaryEntry *e = av_dict_get(f->metadata, "Orientation", nullptr, 0)) {
        const int code = atoi(e->value);
        if (code >= 1 && code <= 8) return code;
    }
    return 1;
}

int stream_orientation(const AVStream *st) {
    const uint8_t *m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    return m ? orientation_of_rotation(
                   av_display_rotation_get(reinterpret_cast<const int32_t *>(m)))
             : 1;
}

// Turns decoded frames into the RGBA frames the pipeline shows: converted (and scaled, for
// video under --fit), made sRGB, upright.
struct frame_maker {
    std::string name;
    int orientation = 1;
    picture_size decoded_to; // before turning
    picture_size shown;      // after
    frame_converter converter;
    std::vector<uint8_t> converted, upright;
    // A GIF's frames: what a pixel cleared to transparent shows (see clear_to_background).
    std::optional<std::array<uint8_t, 3>> background;
    std::vector<uint8_t> painted; // per pixel: whether a frame made here has shown it
    std::string colour_warning;   // the first frame shown untagged, why

    // Bytes of a made frame packed, rows width * 4 apart.
    size_t bytes() const { return size_t(shown.width) * shown.height * 4; }

    // A maker of the same frames, with buffers of its own.
    std::unique_ptr<frame_maker> twin() const {
        auto t = std::make_unique<frame_maker>();
        t->name = name;
        t->orientation = orientation;
        t->decoded_to = decoded_to;
        t->shown = shown;
        t->converter.linear = converter.linear;
        t->background = background;
        t->colour_warning = colour_warning;
        return t;
    }

    // A GIF frame cleared to transparent where an earlier one was (disposal 2) leaves the
    // earlier frame on the canvas, since transparent pixels are not sent: such a pixel, once a
    // frame here has shown it, is the logical screen's background colour instead. Pixels no
    // frame has shown stay transparent, so that the canvas keeps what was under the GIF.
    void clear_to_background() {
        if (!background) return;
        uint8_t *base = orientation != 1 ? upright.data() : converted.data();
        const size_t stride =
            orientation != 1 ? size_t(shown.width) * 4 : frame_converter::stride(shown.width);
        painted.resize(size_t(shown.width) * shown.height);
        for (unsigned y = 0; y < shown.height; ++y)
            for (unsigned x = 0; x < shown.width; ++x) {
                uint8_t *p = base + size_t(y) * stride + size_t(x) * 4;
                uint8_t &shown_before = painted[size_t(y) * shown.width + x];
                if (p[3] != 0) {
                    shown_before = 1;
                } else if (shown_before) {
                    std::copy(background->begin(), background->end(), p);
                    p[3] = 255;
                }
            }
    }

    outcome make(const AVFrame *f) {
        converted.resize(frame_converter::buffer_bytes(decoded_to.width, decoded_to.height));
        const size_t stride = frame_converter::stride(decoded_to.width);
        if (!converter.convert(f, converted.data(), decoded_to.width, decoded_to.height))
            return failure(name + ": cannot convert its pixels to RGBA");
        // A profile that cannot be used leaves the pixels as they are, as browsers show them.
        std::string untagged;
        const colour_info info = colours_of(f, untagged);
        if (info.tagged())
            if (outcome c =
                    to_srgb(info, converted.data(), decoded_to.width, decoded_to.height, stride);
                !c)
                untagged = c.failed().message;
        if (!untagged.empty() && colour_warning.empty())
            colour_warning = untagged_warning(name, untagged);
        if (orientation != 1)
            orient(converted.data(), decoded_to.width, decoded_to.height, stride, orientation,
                   upright);
        clear_to_background();
        return done{};
    }
    // The frame made last: upright ones packed, others with the converter's stride.
    frame_view view() const {
        if (orientation != 1) return {shown.width, shown.height, 4, upright.data()};
        return {shown.width, shown.height, 4, converted.data(),
                frame_converter::stride(shown.width)};
    }
    // Copies the frame made last into `out` (bytes() long), packed: row by row when the
    // converter's rows are padded.
    void copy_packed(uint8_t *out) const {
        const frame_view made = view();
        const size_t row = size_t(made.width) * 4;
        if (made.stride() == row) {
            memcpy(out, made.data, bytes());
            return;
        }
        for (unsigned y = 0; y < made.height; ++y)
            memcpy(out + y * row, made.row(y), row);
    }
};

// One thread, made once, that runs one job at a time while its owner goes on.
class job_thread {
  public:
    job_thread() = default;
    ~job_thread() {
        {
            std::lock_guard<std::mutex> held(lock);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }
    job_thread(const job_thread &) = delete;
    job_thread &operator=(const job_thread &) = delete;

    // Starts `work`; the job before it has been waited for.
    void start(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> held(lock);
            job = std::move(work);
            busy = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return !busy; });
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    std::function<void()> job;
    bool busy = false, stopping = false;
    std::thread thread{[this] { serve(); }}; // last: started once the rest is made

    void serve() {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            changed.wait(held, [&] { return stopping || busy; });
            if (stopping) return;
            std::function<void()> work = std::move(job);
            job = nullptr;
            held.unlock();
            work();
            held.lock();
            busy = false;
            changed.notify_all();
        }
    }
};

class media_clip : public frame_source {
  public:
    // `overlap`: the frame after the one shown is made on a thread of its own while the one shown
    // is sent (a frame fitted in linear light takes longer to make than the rest of its sending).
    media_clip(decoding d, media_settings s, frame_maker maker, frame_handle first,
               frame_handle second, pipeline_clock &clock, bool overlap)
        : d(std::move(d)), settings(std::move(s)), maker(std::move(maker)), shown(std::move(first)),
          ahead(std::move(second)), clock(clock) {
        origin = seconds_of(shown.get());
        if (overlap) {
            spare = this->maker.twin();
            worker = std::make_unique<job_thread>();
        }
    }

    picture_size size() const override { return maker.shown; }

    std::optional<timed_frame> next() override {
        try {
            return pick();
        } catch (const std::bad_alloc &) {
            why = failure(maker.name + ": not enough memory for its frames");
            return std::nullopt;
        }
    }

    std::optional<clock_type::time_point> end() const override {
        if (settings.loop || !start || ahead_ready) return std::nullopt;
        return due_at(last_seconds + last_duration);
    }
    std::optional<error> failed() const override { return why; }
    std::string warning() const override {
        const std::string broke = d.broke.empty() ? "" : maker.name + " broke off: " + d.broke;
        if (made->colour_warning.empty()) return broke;
        return made->colour_warning + (broke.empty() ? "" : "; " + broke);
    }

  private:
    decoding d;
    media_settings settings;
    frame_maker maker;
    // With overlap: the two makers take turns, one making the frame after the one the other made.
    std::unique_ptr<frame_maker> spare;
    frame_maker *made = &maker;      // the maker of the frame shown
    const AVFrame *making = nullptr; // the frame the other maker is making, if any
    outcome made_ahead = done{};
    frame_handle shown, ahead;
    pipeline_clock &clock;
    bool ahead_ready = true;
    std::optional<clock_type::time_point> start;
    double origin = 0, pass_offset = 0, last_seconds = 0, last_duration = 0;
    size_t shown_number = 0; // of the frame shown, counted over every pass
    size_t in_pass = 0;
    std::optional<error> why;
    std::unique_ptr<job_thread> worker; // last: its job is done before the rest goes

    frame_maker &other() { return made == &maker ? *spare : maker; }

    // Waits for the frame being made ahead; whether it is `f`.
    bool settle(const AVFrame *f) {
        if (!making) return false;
        worker->wait();
        const bool same = making == f;
        making = nullptr;
        return same;
    }

    double seconds_of(const AVFrame *f) const {
        if (settings.fps > 0) return double(in_pass) / settings.fps;
        const int64_t ts = f->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) return last_seconds + frame_duration(f);
        return double(ts) * av_q2d(d.video()->time_base);
    }
    double frame_duration(const AVFrame *f) const {
        if (settings.fps > 0) return 1 / settings.fps;
        if (f->pkt_duration > 0) return double(f->pkt_duration) * av_q2d(d.video()->time_base);
        const AVRational rate = d.video()->avg_frame_rate;
        return rate.num > 0 && rate.den > 0 ? 1 / av_q2d(rate) : 0.1;
    }
    clock_type::time_point due_at(double s) const {
        return *start +
               std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
    }
    double stamp(const AVFrame *f) { return pass_offset + seconds_of(f) - origin; }

    // Decodes the frame after `shown` into `ahead`; at the end of a file played in a loop, opens
    // it again.
    void advance() {
        ++in_pass;
        ahead_ready = d.next(ahead.get());
        if (ahead_ready || !settings.loop || !d.broke.empty()) return;
        result<decoding> again = open_decoding(settings);
        if (!again) return;
        pass_offset += last_seconds + last_duration;
        d = std::move(*again);
        in_pass = 0;
        ahead_ready = d.next(ahead.get());
        if (ahead_ready) origin = seconds_of(ahead.get());
    }

    std::optional<timed_frame> pick() {
        if (clock.interrupted() || why) return std::nullopt;
        // The clock starts once the first frame is ready, so that preparing it takes nothing from
        // the time it is shown.
        if (!start) return present(stamp(shown.get()));
        if (!ahead_ready) return std::nullopt;
        std::swap(shown, ahead);
        ++shown_number;
        double at = stamp(shown.get());
        advance();
        pass_over_late(
            clock.now(),
            [&] { return ahead_ready && !clock.interrupted() && !settings.every_frame; },
            [&] { return due_at(stamp(ahead.get())); },
            [&] {
                // The frame made ahead is passed over, and decoded into next.
                settle(nullptr);
                std::swap(shown, ahead);
                ++shown_number;
                at = stamp(shown.get());
                advance();
            });
        return present(at);
    }
    std::optional<timed_frame> present(double at) {
        last_seconds = at;
        last_duration = frame_duration(shown.get());
        frame_maker &by = spare ? other() : maker;
        const bool ready = settle(shown.get());
        if (outcome m = ready ? made_ahead : by.make(shown.get()); !m) {
            why = m.failed();
            return std::nullopt;
        }
        made = &by;
        if (!start) start = clock.now();
        const timed_frame frame{made->view(), shown_number, due_at(at)};
        if (spare && ahead_ready) {
            making = ahead.get();
            worker->start([this, &next = other(), f = making] {
                try {
                    made_ahead = next.make(f);
                } catch (const std::bad_alloc &) {
                    made_ahead = failure(next.name + ": not enough memory for its frames");
                }
            });
        }
        return frame;
    }
};

// A live input (a screen, a camera), decoded and converted on a thread of its own into a few
// frame slots as its frames arrive, each due when it arrives: when sending falls behind, the
// newest frame wins and the input is never kept waiting.
struct live_input {
    decoding d;
    frame_maker maker;
    frame_handle first, second; // decoded while opening
    pipeline_clock &clock;
    frame_slots slots;

    live_input(decoding d, frame_maker maker, frame_handle first, frame_handle second,
               pipeline_clock &clock)
        : d(std::move(d)), maker(std::move(maker)), first(std::move(first)),
          second(std::move(second)), clock(clock), slots(this->maker.bytes(), clock) {}

    // Makes `f` into a slot as the frame `index`, due now; false once the player has closed or
    // the frame could not be made.
    bool deliver(const AVFrame *f, size_t index) {
        std::optional<size_t> slot = slots.take();
        if (!slot) return false;
        // Made in the converter's padded rows, then copied: libswscale writes past the end of
        // narrow rows, which a packed slot does not leave room for.
        if (outcome made = maker.make(f); !made) {
            slots.give_back(*slot);
            slots.finish(made.failed());
            return false;
        }
        maker.copy_packed(slots.data(*slot));
        slots.put(*slot, index, clock.now());
        return true;
    }

    void decode() {
        size_t index = 0;
        if (!deliver(first.get(), index++) || !deliver(second.get(), index++)) return;
        while (!clock.interrupted() && !slots.closing() && d.next(first.get()))
            if (!deliver(first.get(), index++)) return;
        if (!d.broke.empty()) slots.warn(maker.name + " broke off: " + d.broke);
        slots.finish();
    }
};

void decode_live(std::shared_ptr<live_input> in) {
    try {
        in->decode();
    } catch (const std::bad_alloc &) {
        in->slots.finish(failure(in->maker.name + ": not enough memory for its frames"));
    }
}

class live_clip : public frame_source {
  public:
    explicit live_clip(std::shared_ptr<live_input> in) : in(in), shown(in->maker.shown) {
        // Detached: a device may keep a read waiting until the process ends.
        std::thread(decode_live, in).detach();
    }
    ~live_clip() override { in->slots.close(); }

    picture_size size() const override { return shown; }

    std::optional<timed_frame> next() override {
        std::optional<slot_frame> frame = in->slots.next();
        if (!frame) return std::nullopt;
        const frame_view view{shown.width, shown.height, 4, frame->data};
        return timed_frame{view, frame->index, frame->due};
    }

    std::optional<error> failed() const override { return in->slots.failed(); }
    std::string warning() const override { return in->slots.warning(); }

  private:
    std::shared_ptr<live_input> in;
    picture_size shown;
};

result<std::unique_ptr<frame_source>> open_decoded(const media_settings &s, pipeline_clock &clock) {
    result<decoding> opened = open_decoding(s);
    if (!opened) return opened.failed();
    decoding d = std::move(*opened);
    const std::string name = input_name(s.input);
    frame_handle first(av_frame_alloc()), second(av_frame_alloc());
    if (!first || !second) return failure(name + ": not enough memory");
    if (!d.next(first.get())) {
        // A header that declares too many pixels stops the decoder before it allocates them.
        if (long(d.codec->width) * long(d.codec->height) > limits::max_area)
            return failure(too_many_pixels(name, d.codec->width, d.codec->height));
        if (d.codec->codec_id == AV_CODEC_ID_WEBP && s.input.memory.empty() &&
            s.input.path != "-" && !s.input.path.empty())
            return open_webp_animation(s.input.path, s.fps, s.loop, clock);
        // An MP4 or MOV whose index follows its frames is read by seeking back to them, which a
        // pipe cannot do beyond what its buffer holds.
        if (name == "standard input" &&
            std::string_view(d.input->iformat->name).starts_with("mov,"))
            return failure(name + ": an MP4 or MOV video whose index comes after its frames, "
                                  "which a pipe cannot go back to: give the file's name instead, "
                                  "remux it once with ffmpeg -i IN -c copy -movflags +faststart "
                                  "OUT.mp4, or pipe NUT (ffmpeg -i IN -c:v rawvideo -f nut -)");
        // libav's last word (a size it refused, a header cut short) is the reason.
        const std::string why = !d.broke.empty()
                                    ? d.broke
                                    : libav_reason(d.last_code ? d.last_code : AVERROR_INVALIDDATA);
        return failure(name + ": not an image that can be decoded (" + why + ")");
    }
    const bool one = !d.next(second.get()) && d.broke.empty();
    // A vector picture shown fitted is drawn again at the fitted size, sharp at any size.
    if (one && s.fit && d.codec->codec_id == AV_CODEC_ID_SVG) {
        const picture_size fitted =
            fitted_size(unsigned(first->width), unsigned(first->height), *s.fit);
        if (long(fitted.width) * long(fitted.height) > limits::max_area)
            return failure(name + ": " + size_text(fitted.width, fitted.height) +
                           " is more than the at most " + std::to_string(limits::max_area) +
                           " pixels that are made in memory");
        if (fitted != picture_size{unsigned(first->width), unsigned(first->height)}) {
            result<decoding> again = open_decoding(s, fitted);
            if (!again) return again.failed();
            d = std::move(*again);
            av_frame_unref(first.get());
            if (!d.next(first.get()))
                return failure(name + ": not an image that can be decoded (" +
                               (d.broke.empty() ? libav_reason(AVERROR_INVALIDDATA) : d.broke) +
                               ")");
        }
    }

    frame_maker maker;
    maker.name = name;
    maker.converter.linear =
        s.linear_fit && long(first->width) * long(first->height) <= linear_fit_area;
    if (!d.untagged.empty()) maker.colour_warning = untagged_warning(name, d.untagged);
    if (s.autorotate) {
        maker.orientation = stream_orientation(d.video());
        if (maker.orientation == 1) maker.orientation = frame_orientation(first.get());
    }
    const bool sideways = turns_sideways(maker.orientation);
    const unsigned w = unsigned(first->width), h = unsigned(first->height);
    picture_size upright = sideways ? picture_size{h, w} : picture_size{w, h};
    if (s.fit && !one && !picture_codec(d.codec->codec_id))
        upright = fitted_size(upright.width, upright.height, *s.fit);
    if (long(upright.width) * long(upright.height) > limits::max_area)
        return failure(name + ": " + size_text(upright.width, upright.height) +
                       " is more than the at most " + std::to_string(limits::max_area) +
                       " pixels that are made in memory");
    maker.shown = upright;
    if (!one && d.codec->codec_id == AV_CODEC_ID_GIF) maker.background = gif_background(s.input);
    maker.decoded_to = sideways ? picture_size{upright.height, upright.width} : upright;

    if (one) {
        if (outcome made = maker.make(first.get()); !made) return made.failed();
        rgba_image picture{upright.width, upright.height, {}};
        picture.rgba.resize(maker.bytes());
        maker.copy_packed(picture.rgba.data());
        return still_source(std::move(picture), s.loop, maker.colour_warning);
    }
    // Devices (screens, cameras) are live.
    if (d.input->iformat->flags & AVFMT_NOFILE) {
        auto in = std::make_shared<live_input>(std::move(d), std::move(maker), std::move(first),
                                               std::move(second), clock);
        return std::unique_ptr<frame_source>(std::make_unique<live_clip>(std::move(in)));
    }
    const bool overlap = maker.converter.linear && maker.decoded_to != picture_size{w, h};
    return std::unique_ptr<frame_source>(std::make_unique<media_clip>(
        std::move(d), s, std::move(maker), std::move(first), std::move(second), clock, overlap));
}

} // namespace

result<std::unique_ptr<frame_source>> open_media(const media_settings &settings,
                                                 pipeline_clock &clock) {
    try {
        media_settings s = settings;
        if (auto own = open_own_format(s, clock)) return std::move(*own);
        return open_decoded(s, clock);
    } catch (const std::bad_alloc &) {
        return failure(input_name(settings.input) + ": not enough memory to decode it");
    }
}
