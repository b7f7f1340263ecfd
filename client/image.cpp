/*
 * Turns image files into RGBA pixels held in vectors, and makes plain fills and a test picture
 * without any file. Both loaders take the whole input through read_file, have stb_image decode it
 * from memory to four channels, copy the pixels into a vector and free the decoder's buffer;
 * errors come back as results with the path in the message. An animation keeps its frames in one
 * block, from which frame() copies one out. test_card starts from an opaque black solid_image and
 * writes only the colours, so its alpha stays 255.
 */
#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stb_image.h>

namespace {

outcome read_file(const std::string &path, std::vector<uint8_t> &bytes) {
    FILE *file = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (!file) return failure("cannot open " + path + ": " + strerror(errno));
    // Read it whole first: standard input may be a pipe, which stb_image cannot rewind.
    uint8_t chunk[65536];
    size_t n;
    // fread returns 0 at the end and on an error alike, so ferror tells them apart, and must do so
    // before fclose ends the stream.
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    bool failed = ferror(file);
    if (file != stdin) fclose(file);
    if (failed) return failure("cannot read " + path);
    return done{};
}

std::string undecodable(const std::string &path) {
    return path + ": not an image that can be decoded (" + stbi_failure_reason() + ")";
}

bool is_gif(const std::vector<uint8_t> &bytes) {
    // The size test comes first so that memcmp stays inside the buffer.
    return bytes.size() >= 6 && memcmp(bytes.data(), "GIF8", 4) == 0;
}

} // namespace

result<rgba_image> load_image(const std::string &path) {
    std::vector<uint8_t> bytes;
    if (outcome read = read_file(path, bytes); !read) return read.failed();
    int width = 0, height = 0, channels = 0;
    uint8_t *data =
        stbi_load_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels, 4);
    if (!data) return failure(undecodable(path));
    rgba_image image{unsigned(width), unsigned(height),
                     std::vector<uint8_t>(data, data + size_t(width) * size_t(height) * 4)};
    stbi_image_free(data);
    return image;
}

result<animation> load_animation(const std::string &path) {
    std::vector<uint8_t> bytes;
    if (outcome read = read_file(path, bytes); !read) return read.failed();
    int width = 0, height = 0, frames = 1, channels = 0;
    int *delays = nullptr;
    uint8_t *data =
        is_gif(bytes)
            ? stbi_load_gif_from_memory(bytes.data(), int(bytes.size()), &delays, &width, &height,
                                        &frames, &channels, 4)
            : stbi_load_from_memory(bytes.data(), int(bytes.size()), &width, &height, &channels, 4);
    if (!data || frames < 1) {
        if (data) stbi_image_free(data);
        return failure(undecodable(path));
    }
    animation a{unsigned(width), unsigned(height),
                std::vector<uint8_t>(data, data + size_t(width) * size_t(height) * 4 * frames),
                std::vector<int>(size_t(frames), 0)};
    // Only the GIF decoder sets delays; for other formats the zeros stay.
    if (delays) std::copy(delays, delays + frames, a.delays_ms.begin());
    stbi_image_free(data);
    free(delays);
    return a;
}

rgba_image animation::frame(size_t i) const {
    // Widened before multiplying, so large sizes do not wrap. A 2x2 frame takes 16 bytes, so frame
    // 3 is bytes 48 to 63; i must be below frames().
    const size_t size = size_t(width) * height * 4;
    return {width, height,
            std::vector<uint8_t>(rgba.begin() + ptrdiff_t(i * size),
                                 rgba.begin() + ptrdiff_t((i + 1) * size))};
}

rgba_image solid_image(unsigned width, unsigned height, uint8_t red, uint8_t green, uint8_t blue,
                       uint8_t alpha) {
    rgba_image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        image.rgba[i] = red, image.rgba[i + 1] = green;
        image.rgba[i + 2] = blue, image.rgba[i + 3] = alpha;
    }
    return image;
}

rgba_image test_card(unsigned width, unsigned height) {
    static constexpr uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255},
                                           {0, 255, 0},     {255, 0, 255}, {255, 0, 0},
                                           {0, 0, 255},     {0, 0, 0}};
    rgba_image image = solid_image(width, height, 0, 0, 0, 255);
    const unsigned bars_end = height * 3 / 4;
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            uint8_t *p = &image.rgba[(size_t(y) * width + x) * 4];
            if (y < bars_end) {
                // x is below width, so the index ends at 7: at width 20, x = 2 gives 16 / 20 = 0
                // and x = 3 gives 24 / 20 = 1.
                const uint8_t *bar = bars[size_t(x) * 8 / width];
                p[0] = bar[0], p[1] = bar[1], p[2] = bar[2];
            } else {
                // One column would divide by zero, hence the plain 255. At width 5, x = 2 gives
                // 510 / 4 = 127.
                uint8_t grey = width > 1 ? uint8_t(x * 255u / (width - 1)) : 255;
                p[0] = p[1] = p[2] = grey;
            }
        }
    }
    return image;
}
