// Picture files written byte by byte by a test, where no encoder on the machine makes what the
// test needs: a PNG with an ancillary chunk (iCCP, gAMA), a JPEG with an EXIF Orientation (GIFs:
// gif_writer.h).
#pragma once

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
