// Picture files written byte by byte by a test, where no encoder on the machine makes what the
// test needs: a PNG with an ancillary chunk (iCCP, gAMA), a JPEG with an EXIF Orientation (GIFs:
// gif_writer.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len,
                                             int quality);

namespace picture_files {

using bytes = std::vector<uint8_t>;

inline void put32be(bytes &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

inline uint32_t crc32(const uint8_t *data, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// A PNG chunk: length, type, data and CRC.
inline bytes png_chunk(const char (&type)[5], const bytes &data) {
    bytes chunk;
    chunk.reserve(12 + data.size());
    put32be(chunk, uint32_t(data.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    put32be(chunk, crc32(chunk.data() + 4, chunk.size() - 4));
    return chunk;
}

// `png` with a chunk of `type` and `data` put right after its header chunk (IHDR).
inline bytes png_with_chunk(const bytes &png, const char (&type)[5], const bytes &data) {
    constexpr size_t after_header = 8 + 12 + 13;
    const bytes chunk = png_chunk(type, data);
    bytes out = png;
    if (out.size() >= after_header)
        out.insert(out.begin() + long(after_header), chunk.begin(), chunk.end());
    return out;
}

// An 8-bit RGB PNG of `width` x `height` whose pixels are `rgb` (rows top to bottom). Where
// `rgb` holds fewer rows, the file holds only those (a tiny file can declare a huge size); with
// `rgb` empty, the signature and the header chunk alone.
inline bytes rgb_png(uint32_t width, uint32_t height, const bytes &rgb = {}) {
    bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bytes header;
    put32be(header, width);
    put32be(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, no filter, no interlace
    auto append = [&](const bytes &chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); };
    append(png_chunk("IHDR", header));
    if (rgb.empty()) return out;
    bytes rows;
    for (size_t y = 0; y < std::min<size_t>(height, rgb.size() / (size_t(width) * 3)); ++y) {
        rows.push_back(0); // filter type None
        rows.insert(rows.end(), rgb.begin() + long(y * width * 3),
                    rgb.begin() + long((y + 1) * width * 3));
    }
    int size = 0;
    unsigned char *z = stbi_zlib_compress(rows.data(), int(rows.size()), &size, 8);
    append(png_chunk("IDAT", bytes(z, z + size)));
    free(z);
    append(png_chunk("IEND", {}));
    return out;
}

// A 16-bit PNG of `width` x `height`, `channels` 3 (RGB) or 4 (RGBA) samples a pixel from
// `samples` (rows top to bottom).
inline bytes png16(uint32_t width, uint32_t height, unsigned channels,
                   const std::vector<uint16_t> &samples) {
    bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bytes header;
    put32be(header, width);
    put32be(header, height);
    header.insert(header.end(), {16, uint8_t(channels == 4 ? 6 : 2), 0, 0, 0});
    auto append = [&](const bytes &chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); };
    append(png_chunk("IHDR", header));
    bytes rows;
    for (size_t i = 0; i < size_t(width) * height * channels; ++i) {
        if (i % (size_t(width) * channels) == 0) rows.push_back(0); // filter type None
        rows.push_back(uint8_t(samples[i] >> 8));
        rows.push_back(uint8_t(samples[i]));
    }
    int size = 0;
    unsigned char *z = stbi_zlib_compress(rows.data(), int(rows.size()), &size, 8);
    append(png_chunk("IDAT", bytes(z, z + size)));
    free(z);
    append(png_chunk("IEND", {}));
    return out;
}

// The data of an iCCP chunk: a name, compression method 0 and the profile through zlib.
inline bytes iccp_data(const std::string &name, bytes profile) {
    bytes data(name.begin(), name.end());
    data.insert(data.end(), {0, 0});
    int size = 0;
    unsigned char *z = stbi_zlib_compress(profile.data(), int(profile.size()), &size, 8);
    data.insert(data.end(), z, z + size);
    free(z);
    return data;
}

// `jpeg` with an EXIF segment (APP1) right after its start that gives `orientation`.
inline bytes jpeg_with_orientation(const bytes &jpeg, int orientation) {
    // "Exif\0\0", a big-endian TIFF header, one IFD of one entry: Orientation, SHORT, 1 value.
    const bytes exif = {'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 42, 0, 0, 0,
                        8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, uint8_t(orientation),
                        0,   0,   0,   0,    0,    0};
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), {0xFF, 0xE1, uint8_t((exif.size() + 2) >> 8), uint8_t(exif.size() + 2)});
    out.insert(out.end(), exif.begin(), exif.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// `jpeg` with the ICC profile `icc` in APP2 segments of at most `piece` bytes of it each, right
// after its start.
inline bytes jpeg_with_icc(const bytes &jpeg, const bytes &icc, size_t piece) {
    const size_t count = (icc.size() + piece - 1) / piece;
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (size_t k = 0; k < count; ++k) {
        const size_t from = k * piece, n = std::min(piece, icc.size() - from);
        const size_t length = 2 + 12 + 2 + n;
        out.insert(out.end(), {0xFF, 0xE2, uint8_t(length >> 8), uint8_t(length)});
        const char mark[] = "ICC_PROFILE";
        out.insert(out.end(), mark, mark + sizeof mark); // with its NUL
        out.insert(out.end(), {uint8_t(k + 1), uint8_t(count)});
        out.insert(out.end(), icc.begin() + long(from), icc.begin() + long(from + n));
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

} // namespace picture_files
