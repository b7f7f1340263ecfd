// Decoded frames of any pixel format to packed RGBA through libswscale, as ffmpeg's command line
// converts them (`-pix_fmt rgba`: its default bicubic flags, the range and matrix the frame
// declares), on libswscale's own slice threads. Frames of more than 8 bits a sample (16-bit PNG
// and TIFF, deep RGB video) are converted to 16 bits and reduced here by one rule, alike on every
// channel: the high byte, as Chromium and Pillow show 16-bit PNGs.
//
// Frames of another size than the one asked for are scaled (area filter down, bicubic up), in
// one of two ways. In gamma space: libswscale scales while it converts, averaging sRGB values.
// In linear light, as pictures are scaled: each band of rows is converted at the frame's own
// size, exactly as it is shown unscaled, and turned into planes of linear light (colour weighted
// by alpha) on a few threads of the converter's own; libswscale scales the planes, and the
// scaled planes become sRGB again on those threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVFrame;
struct SwsContext;

// An enum field of a frame as the number stored in it: corrupt streams store values that are no
// member of the enum, which must not be read as one.
template <class E> int stored_value(const E &field) {
    static_assert(sizeof(E) == sizeof(int));
    int value;
    __builtin_memcpy(&value, &field, sizeof value);
    return value;
}

class frame_converter {
  public:
    // `threads`: libswscale's slice threads, and the converter's own for the linear-light fit; 0:
    // as many as the processor has cores, at most 8.
    explicit frame_converter(int threads = 0);
    frame_converter(const frame_converter &) = delete;
    frame_converter &operator=(const frame_converter &) = delete;
    frame_converter(frame_converter &&other) noexcept;
    ~frame_converter();

    // Whether frames are scaled in linear light (or in gamma space).
    bool linear = false;

    // libswscale writes rows in blocks of several pixels, past the end of a narrow row: rows
    // start this many bytes apart, and a buffer for `height` of them holds buffer_bytes.
    static size_t stride(unsigned width) { return (size_t(width) * 4 + 63) / 64 * 64 + 64; }
    static size_t buffer_bytes(unsigned width, unsigned height) {
        return stride(width) * (size_t(height) + 1);
    }

    // Writes `frame` as out_width x out_height RGBA pixels into `out` (buffer_bytes long, rows
    // stride apart). False when libswscale cannot convert its format or has no memory.
    bool convert(const AVFrame *frame, uint8_t *out, unsigned out_width, unsigned out_height);

  private:
    // What the context was made for: the frame's size and format, the size and format out, the
    // flags.
    struct shape {
        int width = 0, height = 0, format = -1, out_width = 0, out_height = 0, out_format = -1,
            flags = 0;
        bool operator==(const shape &) const = default;
    };
    int threads;
    SwsContext *context = nullptr;
    shape made;
    std::vector<uint16_t> wide; // 16-bit RGBA rows, before they are reduced
    struct light_scaler;
    std::unique_ptr<light_scaler> scaler;

    bool prepare(const AVFrame *frame, unsigned out_width, unsigned out_height, int out_format);
};

// The 8-bit value the 16-bit sample `v` is shown as: its high byte (Chromium and Pillow agree on
// it; rounding to the nearest value would be a level above them on almost half the samples).
constexpr uint8_t to_8_bit(unsigned v) {
    return uint8_t(v >> 8);
}
