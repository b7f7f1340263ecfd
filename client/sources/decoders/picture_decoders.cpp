/*
 * Opens JPEG and HEIF input as a frame source and leaves other input to FFmpeg by returning
 * nullopt. open_own_format reads a short head, refuses known foreign formats by name, and reads
 * the rest once the head looks like a format decoded here. A JPEG, or a HEIF without a usable
 * burst, passes through finish_picture for sRGB conversion and orientation and becomes a still; a
 * burst becomes a heif_burst that decodes its images as they fall due. Bytes taken from standard
 * input cannot be read again, so they are handed over in `in.head` when FFmpeg is to go on.
 */
#include "picture_decoders.h"

#include "animation.h"
#include "format_names.h"
#include "heif_decoder.h"
#include "jpeg_decoder.h"
#include "orientation.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Enough of a file's start to tell every format read here.
constexpr size_t magic_bytes = 32;

// A negative descriptor is left alone, which is how standard input stays open after use.
struct file_closer {
    int fd;
    ~file_closer() {
        if (fd >= 0) close(fd);
    }
};

// Reads up to `limit` bytes from `fd` into `out` (appended); false on a read error.
bool read_up_to(int fd, std::vector<uint8_t> &out, size_t limit) {
    // `limit` bounds the total size of `out`, not the bytes added, so a second call with a higher
    // limit carries on where the first stopped. The buffer grows by at most 1 MiB a step, so a
    // high limit costs no memory for a small file.
    while (out.size() < limit) {
        const size_t at = out.size();
        out.resize(std::min(limit, at + (size_t(1) << 20)));
        ssize_t n;
        do
            n = read(fd, out.data() + at, out.size() - at);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // Drops the room made for bytes that did not come. End of file (0) counts as success,
            // even short of `limit`.
            out.resize(at);
            return n == 0;
        }
        out.resize(at + size_t(n));
    }
    return true;
}

// Whether a file starting with `start` is read by a decoder here.
bool own_format(std::span<const uint8_t> start) {
    return looks_like_jpeg(start) || looks_like_heif(start);
}

// A HEIF burst (several top-level images of one size) as a clip: each image decoded when it is
// due, shown for 100 ms (the stored delay of 0 that browsers give GIFs) or for --fps.
class heif_burst : public frame_source {
  public:
    heif_burst(std::vector<uint8_t> bytes, bool autorotate, pipeline_clock &clock)
        : bytes(std::move(bytes)), autorotate(autorotate), clock(clock) {}

    // Reads the file and decodes its primary image: true when it is a burst of several images
    // of one size (a clip), false when it is a still (take it with primary()).
    result<bool> open(const media_settings &s, const std::string &name) {
        // open() has to return true before next() or end() is called: both use `timing`, which is
        // set for a burst alone.
        result<heif_file> opened = heif_file::open(bytes, name);
        if (!opened) return opened.failed();
        file = std::move(*opened);
        result<decoded_picture> first = file.decode(0, autorotate);
        if (!first) return first.failed();
        result<rgba_image> made = finish_picture(std::move(*first), autorotate, &note);
        if (!made) return failure(name + ": " + made.failed().message);
        shown = std::move(*made);
        bool burst = file.count() > 1;
        // Compares header sizes without decoding and stops at the first that differs; such a file
        // is shown as a still of its primary image.
        for (size_t i = 1; i < file.count() && burst; ++i)
            burst = file.shown_size(i) == file.shown_size(0);
        if (burst) timing.emplace(std::vector<int>(file.count(), 0), s.fps, s.loop, clock);
        return burst;
    }

    // Moves the pixels out, so it is for the still case, where no frames are asked for afterwards.
    rgba_image primary() { return std::move(shown); }
    std::string warning() const override { return note; }

    picture_size size() const override { return {shown.width, shown.height}; }

    std::optional<timed_frame> next() override {
        // A stored error ends the source for good; failed() lets the caller tell that from a
        // normal end.
        if (clock.interrupted() || why) return std::nullopt;
        const std::optional<size_t> index = timing->pick();
        if (!index) return std::nullopt;
        // The index is wrapped to the images there are: 7 in a burst of 3 is image 1. An image is
        // decoded just when it changes, and `shown_index` starts at 0 because open() has already
        // decoded that one.
        if (*index % file.count() != shown_index) {
            shown_index = *index % file.count();
            result<decoded_picture> decoded = file.decode(shown_index, autorotate);
            result<rgba_image> made = decoded ? finish_picture(std::move(*decoded), autorotate)
                                              : result<rgba_image>(decoded.failed());
            // open() compared header sizes, so the decoded size is checked here, before `shown` is
            // replaced: size() has already promised the first image's dimensions.
            if (!made || made->width != shown.width || made->height != shown.height) {
                why = made ? failure("image " + std::to_string(shown_index + 1) +
                                     " of the burst is not the size of the first")
                           : made.failed();
                return std::nullopt;
            }
            shown = std::move(*made);
        }
        // The frame gets a pointer into `shown`, whose pixels a later call to next() may replace.
        return timed_frame{frame_view{shown.width, shown.height, 4, shown.rgba.data()}, *index,
                           timing->due(*index)};
    }

    std::optional<clock_type::time_point> end() const override { return timing->end(); }
    std::optional<error> failed() const override { return why; }

  private:
    // Declared before `file`, and so destroyed after it.
    std::vector<uint8_t> bytes; // read in place by libheif: kept while the file is
    bool autorotate;
    pipeline_clock &clock;
    heif_file file;
    std::optional<clip_timing> timing;
    rgba_image shown;
    size_t shown_index = 0;
    std::optional<error> why;
    std::string note; // the first image's warnings
};

} // namespace

// Converts the pixels to sRGB in place, then turns them upright. A colour profile that is too
// large or fails to convert does not fail the picture: the pixels are kept and the reason goes
// into `note`, if one is given. `note` is overwritten, not added to, and starts with the decoder's
// own warning.
result<rgba_image> finish_picture(decoded_picture picture, bool autorotate, std::string *note) {
    rgba_image &image = picture.image;
    std::string untagged;
    if (picture.colour.icc.size() > max_profile_bytes)
        untagged = "its colour profile of " + std::to_string(picture.colour.icc.size()) +
                   " bytes is larger than the " + std::to_string(max_profile_bytes >> 20) +
                   " MiB that are read";
    else if (picture.colour.tagged())
        if (outcome c = to_srgb(picture.colour, image.rgba.data(), image.width, image.height,
                                size_t(image.width) * 4);
            !c)
            untagged = c.failed().message;
    if (note) {
        *note = picture.warning;
        if (!untagged.empty())
            *note += (note->empty() ? "" : "; ") + untagged_warning(picture.name, untagged);
    }
    if (autorotate && picture.orientation != 1) {
        rgba_image upright;
        orient(image.rgba.data(), image.width, image.height, size_t(image.width) * 4,
               picture.orientation, upright.rgba);
        // Orientations that turn the picture on its side swap its dimensions: 4000x3000 comes out
        // as 3000x4000.
        const bool sideways = turns_sideways(picture.orientation);
        upright.width = sideways ? image.height : image.width;
        upright.height = sideways ? image.width : image.height;
        return upright;
    }
    // `image` is a reference into the parameter, so without the move the pixels would be copied.
    return std::move(image);
}

std::optional<result<decoded_picture>> decode_own_format(std::span<const uint8_t> bytes,
                                                         const std::string &name, bool autorotate) {
    // nullopt means that another decoder should try; a failed result means that the format is
    // decoded here but this picture could not be.
    if (looks_like_jpeg(bytes))
        return jpeg_process_supported(bytes) ? std::optional(decode_jpeg(bytes, name))
                                             : std::nullopt;
    if (looks_like_heif(bytes)) return decode_heif(bytes, name, autorotate);
    return std::nullopt;
}

std::optional<result<std::unique_ptr<frame_source>>> open_own_format(media_settings &s,
                                                                     pipeline_clock &clock) {
    input_request &in = s.input;
    const std::string name = input_name(in);
    std::vector<uint8_t> held;
    std::span<const uint8_t> bytes = in.memory;
    if (bytes.empty()) {
        // Files and standard input; devices (an input format given) are FFmpeg's.
        if (!in.input_format.empty()) return std::nullopt;
        const bool standard_input = in.path.empty() || in.path == "-";
        file_closer file{standard_input ? -1 : open(in.path.c_str(), O_RDONLY | O_CLOEXEC)};
        const int fd = standard_input ? 0 : file.fd;
        struct stat st {};
        // A path that cannot be opened or is not a regular file is passed on before a byte is
        // read, since what is taken from a pipe would be missing for the next reader.
        if (fd < 0 || fstat(fd, &st) != 0 || (!standard_input && !S_ISREG(st.st_mode)))
            return std::nullopt;
        const bool read = read_up_to(fd, held, magic_bytes);
        // What standard input gave is FFmpeg's to read first, whatever it is.
        if (standard_input) in.head = held;
        // At least 32 / 8 = 4 bytes are needed to go on; a shorter input or a read error is left
        // to FFmpeg.
        if (!read || held.size() < magic_bytes / 8) return std::nullopt;
        if (std::string refused = refusal_by_format(name, held); !refused.empty())
            return failure(refused);
        if (!own_format(held)) return std::nullopt;
        // Asks for one byte more than is allowed, so that a file of exactly max_still_input bytes
        // passes and a longer one shows itself without being read whole.
        if (!read_up_to(fd, held, max_still_input + 1))
            return failure("cannot read " + name + ": " + strerror(errno));
        if (held.size() > max_still_input)
            return failure(name + ": holds more than " + std::to_string(max_still_input >> 20) +
                           " MiB for one picture");
        bytes = held;
    }
    // Needed for input given in memory, which skipped the check above.
    if (std::string refused = refusal_by_format(name, bytes); !refused.empty())
        return failure(refused);
    if (looks_like_heif(bytes)) {
        // The burst must own its bytes, as libheif reads them for as long as it plays. `held` is
        // empty exactly when the input came from memory, which is copied; a file's bytes are
        // moved.
        auto burst = std::make_unique<heif_burst>(
            held.empty() ? std::vector<uint8_t>(bytes.begin(), bytes.end()) : std::move(held),
            s.autorotate, clock);
        result<bool> clip = burst->open(s, name);
        if (!clip) return clip.failed();
        if (*clip) return std::unique_ptr<frame_source>(std::move(burst));
        const std::string note = burst->warning();
        return still_source(burst->primary(), s.loop, note);
    }
    // HEIF has returned by now, so this decodes a JPEG or gives nullopt.
    std::optional<result<decoded_picture>> decoded = decode_own_format(bytes, name, s.autorotate);
    if (!decoded) {
        // FFmpeg's after all (a lossless JPEG): what was read of standard input is its to read.
        if (in.memory.empty() && (in.path.empty() || in.path == "-")) in.head = held;
        return std::nullopt;
    }
    // Two layers are unwrapped: the optional said whether the format is decoded here, the result
    // says whether decoding worked.
    if (!*decoded) return (*decoded).failed();
    std::string warning;
    result<rgba_image> shown = finish_picture(std::move(**decoded), s.autorotate, &warning);
    if (!shown) return failure(name + ": " + shown.failed().message);
    return still_source(std::move(*shown), s.loop, std::move(warning));
}
