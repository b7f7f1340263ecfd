// Picture files written byte by byte by a test, where no encoder on the machine makes what the
// test needs: GIFs with a chosen disposal and background index, a PNG with an ancillary chunk
// (iCCP, gAMA), a JPEG with an EXIF Orientation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len,
                                             int quality);

namespace picture_files {

using bytes = std::vector<uint8_t>;

inline void put16le(bytes &out, unsigned v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
inline void put32be(bytes &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

struct gif_frame {
    unsigned x = 0, y = 0, width = 0, height = 0;
    std::vector<uint8_t> indices; // width * height palette indices
    int disposal = 0;             // 0 unspecified, 1 none, 2 to background, 3 to previous
    int delay_cs = 10;
    int transparent = -1; // the index that is transparent, or none
};

// LZW codes of 9 bits that are all literals, with a clear code often enough that the code
// width never grows: valid for every decoder, if not small.
inline bytes gif_lzw(const std::vector<uint8_t> &indices) {
    constexpr unsigned clear = 256, end = 257, run = 200;
    bytes packed;
    uint32_t bits = 0;
    int count = 0;
    auto code = [&](unsigned c) {
        bits |= c << count;
        count += 9;
        while (count >= 8) {
            packed.push_back(uint8_t(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    for (size_t i = 0; i < indices.size(); ++i) {
        if (i % run == 0) code(clear);
        code(indices[i]);
    }
    code(end);
    if (count > 0) packed.push_back(uint8_t(bits));
    bytes out{8}; // the minimum code size
    for (size_t at = 0; at < packed.size(); at += 255) {
        const size_t n = std::min<size_t>(255, packed.size() - at);
        out.push_back(uint8_t(n));
        out.insert(out.end(), packed.begin() + long(at), packed.begin() + long(at + n));
    }
    out.push_back(0);
    return out;
}

// A GIF89a of a 16-colour global palette that plays once (no looping extension).
inline bytes gif_file(unsigned width, unsigned height,
                      const std::array<std::array<uint8_t, 3>, 16> &palette, uint8_t background,
                      const std::vector<gif_frame> &frames) {
    bytes out{'G', 'I', 'F', '8', '9', 'a'};
    put16le(out, width);
    put16le(out, height);
    out.insert(out.end(), {0xB3, background, 0}); // a global table of 16, 8 bits a channel
    for (const auto &c : palette)
        out.insert(out.end(), c.begin(), c.end());
    for (const gif_frame &f : frames) {
        const uint8_t flags = uint8_t(f.disposal << 2 | (f.transparent >= 0 ? 1 : 0));
        out.insert(out.end(), {0x21, 0xF9, 4, flags});
        put16le(out, unsigned(f.delay_cs));
        out.insert(out.end(), {uint8_t(f.transparent >= 0 ? f.transparent : 0), 0, 0x2C});
        for (unsigned v : {f.x, f.y, f.width, f.height})
            put16le(out, v);
        out.push_back(0);
        const bytes data = gif_lzw(f.indices);
        out.insert(out.end(), data.begin(), data.end());
    }
    out.push_back(0x3B);
    return out;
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

// `png` with a chunk of `type` and `data` put right after its header chunk (IHDR).
inline bytes png_with_chunk(const bytes &png, const char (&type)[5], const bytes &data) {
    constexpr size_t after_header = 8 + 12 + 13;
    bytes chunk;
    put32be(chunk, uint32_t(data.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    put32be(chunk, crc32(chunk.data() + 4, chunk.size() - 4));
    bytes out = png;
    if (out.size() >= after_header)
        out.insert(out.begin() + long(after_header), chunk.begin(), chunk.end());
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

} // namespace picture_files
