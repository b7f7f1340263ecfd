#include "picture_decoders.h"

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

struct file_closer {
    int fd;
    ~file_closer() {
        if (fd >= 0) close(fd);
    }
};

// Reads up to `limit` bytes from `fd` into `out` (appended); false on a read error.
bool read_up_to(int fd, std::vector<uint8_t> &out, size_t limit) {
    while (out.size() < limit) {
        const size_t at = out.size();
        out.resize(std::min(limit, at + (size_t(1) << 20)));
        ssize_t n;
        do
            n = read(fd, out.data() + at, out.size() - at);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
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

} // namespace

result<rgba_image> finish_picture(decoded_picture picture, bool autorotate) {
    rgba_image &image = picture.image;
    if (picture.colour.tagged())
        if (outcome c = to_srgb(picture.colour, image.rgba.data(), image.width, image.height,
                                size_t(image.width) * 4);
            !c)
            return c.failed();
    if (autorotate && picture.orientation != 1) {
        rgba_image upright;
        orient(image.rgba.data(), image.width, image.height, size_t(image.width) * 4,
               picture.orientation, upright.rgba);
        const bool sideways = turns_sideways(picture.orientation);
        upright.width = sideways ? image.height : image.width;
        upright.height = sideways ? image.width : image.height;
        return upright;
    }
    return std::move(image);
}

std::optional<result<decoded_picture>> decode_own_format(std::span<const uint8_t> bytes,
                                                         const std::string &name, bool autorotate) {
    if (looks_like_jpeg(bytes)) return decode_jpeg(bytes, name);
    if (looks_like_heif(bytes)) return decode_heif(bytes, name, autorotate);
    return std::nullopt;
}

std::optional<result<std::unique_ptr<frame_source>>> open_own_format(media_settings &s) {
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
        if (fd < 0 || fstat(fd, &st) != 0 || (!standard_input && !S_ISREG(st.st_mode)))
            return std::nullopt;
        const bool read = read_up_to(fd, held, magic_bytes);
        // What standard input gave is FFmpeg's to read first, whatever it is.
        if (standard_input) in.head = held;
        if (!read || held.size() < magic_bytes / 8) return std::nullopt;
        if (std::string refused = refusal_by_format(name, held); !refused.empty())
            return failure(refused);
        if (!own_format(held)) return std::nullopt;
        if (!read_up_to(fd, held, max_still_input + 1))
            return failure("cannot read " + name + ": " + strerror(errno));
        if (held.size() > max_still_input)
            return failure(name + ": holds more than " + std::to_string(max_still_input >> 20) +
                           " MiB for one picture");
        bytes = held;
    }
    if (std::string refused = refusal_by_format(name, bytes); !refused.empty())
        return failure(refused);
    std::optional<result<decoded_picture>> decoded = decode_own_format(bytes, name, s.autorotate);
    if (!decoded) return std::nullopt;
    if (!*decoded) return (*decoded).failed();
    std::string warning = (*decoded)->warning;
    result<rgba_image> shown = finish_picture(std::move(**decoded), s.autorotate);
    if (!shown) return failure(name + ": " + shown.failed().message);
    return still_source(std::move(*shown), s.loop, std::move(warning));
}
