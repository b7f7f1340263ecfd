/*
 * Opens an input through libavformat and returns a handle whose streams have been probed. The
 * source is a path or named device that libavformat opens itself, or memory or standard input fed
 * through a custom AVIOContext backed by a byte_reader. That reader hangs off the AVIOContext's
 * opaque pointer, where the read and seek callbacks, the overflow query and the closer find it.
 * libav's error lines go to one process-wide string, cleared at the start of an open and used to
 * word failures.
 */
#include "media_input.h"

#include "wire_limits.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace {

// libav's last error line, kept for the message instead of printed.
std::mutex log_lock;
std::string last_log;

// The level check drops anything less severe than an error, as libav's numbers grow with
// verbosity. Line ends and full stops are trimmed because the text is set inside longer messages,
// often in parentheses.
void keep_log(void *, int level, const char *format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    std::array<char, 512> line{};
    vsnprintf(line.data(), line.size(), format, args);
    std::string text = line.data();
    while (!text.empty() && (text.back() == '\n' || text.back() == '.' || text.back() == ' '))
        text.pop_back();
    // A bare newline must not replace the useful line kept before it.
    if (text.empty()) return;
    std::lock_guard held(log_lock);
    last_log = text;
}

// Setup runs once per process, but the kept line is cleared on each call, so that an earlier
// input's error is not given as the reason for this one's.
void quiet_libav() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(keep_log);
        avdevice_register_all();
    });
    std::lock_guard held(log_lock);
    last_log.clear();
}

// Demuxers that read any text as ANSI art, so that every text file would open as a video.
constexpr std::array text_formats{"tty", "bin", "xbin", "adf", "idf"};

bool is_text_format(const char *name) {
    return std::any_of(text_formats.begin(), text_formats.end(),
                       [&](const char *t) { return strcmp(t, name) == 0; });
}

// Bytes from standard input or memory for a custom AVIOContext, counted against a bound.
struct byte_reader {
    // Both spans only refer to the caller's bytes, which must outlive the handle.
    std::span<const uint8_t> memory;
    std::span<const uint8_t> head; // standard input's first bytes, already read
    size_t at = 0, head_at = 0;
    size_t read_so_far = 0, limit = max_still_input;
    bool overflowed = false;
};

// Serves memory if there is any, otherwise the head and then descriptor 0, so bytes already taken
// from standard input come first. The request is cut to what the limit leaves: with a limit of 100
// and 90 read, a request for 64 gets at most 10, and the next call fails with EFBIG.
int read_bytes(void *opaque, uint8_t *buffer, int size) {
    auto &r = *static_cast<byte_reader *>(opaque);
    if (r.read_so_far >= r.limit) {
        r.overflowed = true;
        return AVERROR(EFBIG);
    }
    size = int(std::min<size_t>(size_t(size), r.limit - r.read_so_far));
    int got;
    if (!r.memory.empty()) {
        got = int(std::min<size_t>(size_t(size), r.memory.size() - r.at));
        memcpy(buffer, r.memory.data() + r.at, size_t(got));
        r.at += size_t(got);
    } else if (r.head_at < r.head.size()) {
        got = int(std::min<size_t>(size_t(size), r.head.size() - r.head_at));
        memcpy(buffer, r.head.data() + r.head_at, size_t(got));
        r.head_at += size_t(got);
    } else {
        ssize_t n;
        do
            n = read(0, buffer, size_t(size));
        while (n < 0 && errno == EINTR);
        if (n < 0) return AVERROR(errno);
        got = int(n);
    }
    // libavformat expects AVERROR_EOF at the end of input, not a count of 0.
    if (got == 0) return AVERROR_EOF;
    r.read_so_far += size_t(got);
    return got;
}

// AVSEEK_SIZE asks for the length and moves nothing; AVSEEK_FORCE is a flag bit, masked off before
// comparing. In 100 bytes, SEEK_END with -10 lands on 90, and 100 itself is allowed, the next read
// then reporting the end. read_so_far stays as it is, so bytes read again count again.
int64_t seek_memory(void *opaque, int64_t offset, int whence) {
    auto &r = *static_cast<byte_reader *>(opaque);
    const int64_t size = int64_t(r.memory.size());
    if (whence == AVSEEK_SIZE) return size;
    int64_t to = (whence & ~AVSEEK_FORCE) == SEEK_CUR   ? int64_t(r.at) + offset
                 : (whence & ~AVSEEK_FORCE) == SEEK_END ? size + offset
                                                        : offset;
    if (to < 0 || to > size) return AVERROR(EINVAL);
    r.at = size_t(to);
    return to;
}

// Memory wins over any path. With an input format named, even "-" or an empty path is left to
// libavformat.
bool custom_io(const input_request &r) {
    return !r.memory.empty() || (r.input_format.empty() && (r.path == "-" || r.path.empty()));
}

// Pictures read whole as one packet: their input stays bounded; every other format is a stream.
bool reads_one_picture(const AVInputFormat *format) {
    // The suffix has 5 characters, so "png_pipe" passes and a bare "_pipe" does not.
    const std::string name = format->name;
    return name == "image2" || (name.size() > 5 && name.ends_with("_pipe"));
}

} // namespace

// The AVIOContext is fetched first because closing frees the context, yet leaves custom I/O to its
// owner. The buffer is freed through io->buffer, since libavformat may have replaced the one
// allocated at opening.
void input_closer::operator()(AVFormatContext *context) const {
    AVIOContext *io = context && (context->flags & AVFMT_FLAG_CUSTOM_IO) ? context->pb : nullptr;
    avformat_close_input(&context);
    if (io) {
        delete static_cast<byte_reader *>(io->opaque);
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
}

std::string input_name(const input_request &r) {
    if (!r.memory.empty()) return r.path.empty() ? "memory" : r.path;
    return r.input_format.empty() && (r.path == "-" || r.path.empty()) ? "standard input" : r.path;
}

// Prefers the logged line, which is usually more specific, and falls back to the text for the
// code.
std::string libav_reason(int code) {
    {
        std::lock_guard held(log_lock);
        if (!last_log.empty()) return last_log;
    }
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

bool input_overflowed(AVFormatContext *context) {
    if (!context || !(context->flags & AVFMT_FLAG_CUSTOM_IO) || !context->pb) return false;
    return static_cast<byte_reader *>(context->pb->opaque)->overflowed;
}

result<input_handle> open_input(const input_request &r) {
    quiet_libav();
    const std::string name = input_name(r);
    const AVInputFormat *format = nullptr;
    if (!r.input_format.empty()) {
        format = av_find_input_format(r.input_format.c_str());
        if (!format) return failure("unknown input format '" + r.input_format + "'");
    }
    AVFormatContext *context = avformat_alloc_context();
    if (!context) return failure(name + ": not enough memory");
    if (custom_io(r)) {
        constexpr int buffer_size = 1 << 16;
        auto *buffer = static_cast<uint8_t *>(av_malloc(buffer_size));
        auto *reader = new byte_reader{r.memory, r.head};
        AVIOContext *io =
            buffer ? avio_alloc_context(buffer, buffer_size, 0, reader, read_bytes, nullptr,
                                        r.memory.empty() ? nullptr : seek_memory)
                   : nullptr;
        // Nothing is attached to the context yet, so each piece is freed by hand; av_free accepts
        // null.
        if (!io) {
            av_free(buffer);
            delete reader;
            avformat_free_context(context);
            return failure(name + ": not enough memory");
        }
        // The flag keeps libavformat from closing pb, and tells input_closer and input_overflowed
        // that opaque is a byte_reader.
        context->pb = io;
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // From here on, every return frees the context and its reader through the handle, except after
    // a failed open.
    input_handle handle(context);
    AVDictionary *options = nullptr;
    for (const auto &[key, value] : r.input_options)
        av_dict_set(&options, key.c_str(), value.c_str(), 0);
    const std::string url = custom_io(r) ? "" : r.path;
    // avformat_open_input frees the context when it fails; the custom reader stays ours.
    AVIOContext *io = context->pb;
    // A copy, because a failed open sets the pointer it is given to null; on success it still
    // equals the one in the handle.
    AVFormatContext *opened = context;
    int code = avformat_open_input(&opened, url.c_str(), format, &options);
    if (code < 0) {
        // The context is already freed, so the handle must let go of it or it would be freed
        // twice.
        handle.release();
        if (io) {
            delete static_cast<byte_reader *>(io->opaque);
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        av_dict_free(&options);
        if (code == AVERROR(ENOENT) || code == AVERROR(EACCES) || code == AVERROR(EISDIR))
            return failure("cannot open " + name + ": " + libav_reason(code));
        if (r.input_format.empty())
            return failure(name + ": not an image that can be decoded (" + libav_reason(code) +
                           ")");
        return failure(name + ": cannot open it as " + r.input_format + " (" + libav_reason(code) +
                       ")");
    }
    // avformat_open_input leaves in the dictionary only the options nobody took, so a mistyped key
    // shows up here. The key is copied before the dictionary that owns it is freed.
    std::string unused;
    if (AVDictionaryEntry *e = av_dict_get(options, "", nullptr, AV_DICT_IGNORE_SUFFIX))
        unused = e->key;
    av_dict_free(&options);
    if (!unused.empty()) return failure(name + ": the input has no option '" + unused + "'");
    if (is_text_format(opened->iformat->name))
        return failure(name + ": not an image or video (it reads as text)");
    // The format is known only now, so opening itself ran under max_still_input. The bound is
    // lifted for streams before the probing below reads further.
    if (opened->flags & AVFMT_FLAG_CUSTOM_IO && !reads_one_picture(opened->iformat))
        static_cast<byte_reader *>(opened->pb->opaque)->limit = SIZE_MAX;
    // Probing decodes a frame or two: no more pixels than are made in memory later.
    std::vector<AVDictionary *> stream_options(opened->nb_streams, nullptr);
    for (AVDictionary *&o : stream_options)
        av_dict_set_int(&o, "max_pixels", decoder_max_pixels, 0);
    code = avformat_find_stream_info(opened, stream_options.data());
    // Freed before the result is checked, so that a failed probe does not leak them.
    for (AVDictionary *&o : stream_options)
        av_dict_free(&o);
    if (code < 0)
        return failure(name + ": not an image that can be decoded (" + libav_reason(code) + ")");
    return handle;
}
