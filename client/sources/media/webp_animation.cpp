#include "webp_animation.h"

#include "animation.h"
#include "colour.h"
#include "wire_limits.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>
#include <webp/demux.h>

namespace {

// The compressed file is held whole (the decoder reads it in place); beyond this it is refused.
constexpr std::streamoff max_file_bytes = std::streamoff(256) << 20;

struct decoder_deleter {
    void operator()(WebPAnimDecoder *d) const { WebPAnimDecoderDelete(d); }
};

class webp_clip : public frame_source {
  public:
    webp_clip(std::string path, std::vector<uint8_t> bytes, pipeline_clock &clock)
        : path(std::move(path)), bytes(std::move(bytes)), clock(clock) {}

    // Reads the canvas and the frames' durations from the headers, then makes the decoder.
    outcome open(double fps, bool loop) {
        const WebPData data{bytes.data(), bytes.size()};
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
            return failure(path + ": not a WebP that can be decoded");
        if (long(features.width) * long(features.height) > limits::max_area)
            return failure(path + ": its canvas of " + std::to_string(features.width) + "x" +
                           std::to_string(features.height) + " is more than the at most " +
                           std::to_string(limits::max_area) + " pixels that are made in memory");
        std::vector<int> delays_ms;
        if (!durations(data, delays_ms))
            return failure(path + ": not an animated WebP that can be decoded");
        frames = delays_ms.size();
        timing.emplace(delays_ms, fps, loop, clock);
        WebPAnimDecoderOptions options;
        WebPAnimDecoderOptionsInit(&options);
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        decoder.reset(WebPAnimDecoderNew(&data, &options));
        if (!decoder) return failure(path + ": not an animated WebP that can be decoded");
        WebPAnimDecoderGetInfo(decoder.get(), &info);
        width = info.canvas_width, height = info.canvas_height;
        if (info.frame_count < 2 || frames != info.frame_count)
            return failure(path + ": a WebP of one frame, not an animation");
        const WebPDemuxer *demux = WebPAnimDecoderGetDemuxer(decoder.get());
        WebPChunkIterator icc;
        if ((WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG) &&
            WebPDemuxGetChunk(demux, "ICCP", 1, &icc)) {
            if (icc.chunk.size > max_profile_bytes) {
                note = untagged_warning(
                    path, "its colour profile of " + std::to_string(icc.chunk.size) +
                              " bytes is larger than the " +
                              std::to_string(max_profile_bytes >> 20) + " MiB that are read");
            } else {
                colour.icc.assign(icc.chunk.bytes, icc.chunk.bytes + icc.chunk.size);
                converted.resize(size_t(width) * height * 4);
            }
            WebPDemuxReleaseChunkIterator(&icc);
        }
        return done{};
    }

    picture_size size() const override { return {width, height}; }

    std::optional<timed_frame> next() override {
        if (clock.interrupted() || why) return std::nullopt;
        const std::optional<size_t> index = timing->pick();
        if (!index) return std::nullopt;
        return shown(*index);
    }

    std::optional<clock_type::time_point> end() const override { return timing->end(); }

    std::optional<error> failed() const override { return why; }
    std::string warning() const override { return note; }

  private:
    std::string path;
    std::vector<uint8_t> bytes;
    pipeline_clock &clock;
    std::unique_ptr<WebPAnimDecoder, decoder_deleter> decoder;
    WebPAnimInfo info{};
    unsigned width = 0, height = 0;
    size_t frames = 0;
    std::optional<clip_timing> timing;
    size_t decoded = 0; // frames decoded so far, counted over all passes
    uint8_t *canvas = nullptr;
    colour_info colour;
    std::vector<uint8_t> converted; // the canvas in sRGB, when it has a profile
    std::optional<error> why;
    std::string note; // why the frames are shown untagged, when they are

    // The frames' stored durations, from the headers alone, in one walk over the file's chunks
    // (libwebpdemux finds each next frame from the first, which for many frames takes far
    // longer than decoding them). The demuxer checks the file first and counts the frames.
    static bool durations(const WebPData &data, std::vector<int> &delays_ms) {
        WebPDemuxer *demux = WebPDemux(&data);
        if (!demux) return false;
        const uint32_t frame_count = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
        WebPDemuxDelete(demux);
        // RIFF, its size, WEBP; then chunks: a FourCC, a 32-bit little-endian size, the payload
        // padded to an even length. An ANMF payload starts with X, Y, width - 1, height - 1 and
        // the duration in milliseconds, 24 bits each.
        auto u24 = [](const uint8_t *p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16; };
        const uint8_t *bytes = data.bytes;
        for (size_t at = 12; at + 8 <= data.size;) {
            const uint32_t size = u24(bytes + at + 4) | uint32_t(bytes[at + 7]) << 24;
            if (size > data.size - at - 8) break;
            if (std::memcmp(bytes + at, "ANMF", 4) == 0 && size >= 16)
                delays_ms.push_back(int(u24(bytes + at + 8 + 12)));
            at += 8 + size + (size & 1);
        }
        return delays_ms.size() == frame_count;
    }

    // Decodes on to frame `index` (the frames between are composed and passed over).
    std::optional<timed_frame> shown(size_t index) {
        while (decoded <= index) {
            if (!WebPAnimDecoderHasMoreFrames(decoder.get())) WebPAnimDecoderReset(decoder.get());
            int timestamp = 0;
            if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
                why = failure(path + ": frame " + std::to_string(decoded % frames + 1) +
                              " cannot be decoded");
                return std::nullopt;
            }
            ++decoded;
        }
        const uint8_t *pixels = canvas;
        if (!converted.empty()) {
            std::memcpy(converted.data(), canvas, converted.size());
            if (outcome c = to_srgb(colour, converted.data(), width, height, size_t(width) * 4);
                c) {
                pixels = converted.data();
            } else {
                // Untagged from here on, as browsers show a picture whose profile is unusable.
                note = untagged_warning(path, c.failed().message);
                converted.clear();
                converted.shrink_to_fit();
            }
        }
        return timed_frame{frame_view{width, height, 4, pixels}, index, timing->due(index)};
    }
};

} // namespace

bool is_animated_webp(std::span<const uint8_t> head) {
    return head.size() >= 21 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
           std::memcmp(head.data() + 8, "WEBPVP8X", 8) == 0 && (head[20] & ANIMATION_FLAG) != 0;
}

result<std::unique_ptr<frame_source>> open_webp_animation(const std::string &path, double fps,
                                                          bool loop, pipeline_clock &clock) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return failure("cannot open " + path + ": " + strerror(errno));
    const std::streamoff size = in.tellg();
    if (size < 0) return failure("cannot read " + path);
    if (size > max_file_bytes)
        return failure(path + ": more than the at most " + std::to_string(max_file_bytes >> 20) +
                       " MiB that an animated WebP may have");
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), size))
        return failure("cannot read " + path);
    if (!is_animated_webp(bytes)) return failure(path + ": not an animated WebP");
    auto clip = std::make_unique<webp_clip>(path, std::move(bytes), clock);
    if (outcome opened = clip->open(fps, loop); !opened) return opened.failed();
    return std::unique_ptr<frame_source>(std::move(clip));
}
