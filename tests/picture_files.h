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

namespace picture_files {

inline uint32_t get32be(const bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline void set32be(bytes &b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        b[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
}

// The offset of the first box of `type` among the boxes from `from` to `to` (their headers
// 8 bytes, sizes 32-bit), or `to` when there is none.
inline size_t find_box(const bytes &b, size_t from, size_t to, const char (&type)[5]) {
    for (size_t at = from; at + 8 <= to;) {
        const size_t size = get32be(b, at);
        if (size < 8) return to;
        if (std::equal(type, type + 4, b.begin() + long(at + 4))) return at;
        at += size;
    }
    return to;
}

// A HEIF file as heif-enc writes it (ftyp, meta, mdat; iloc offsets into the file) with an irot
// property of `quarters` anticlockwise quarter turns given to its primary item: the box is added
// at the end of ipco, the association to the primary item's ipma entry, and every size and
// file offset after them moved on. Empty when the file is not laid out so.
inline bytes heif_with_irot(bytes b, unsigned quarters) {
    const size_t meta = find_box(b, 0, b.size(), "meta");
    if (meta == b.size()) return {};
    const size_t meta_end = meta + get32be(b, meta), children = meta + 12;
    const size_t pitm = find_box(b, children, meta_end, "pitm");
    const size_t iloc = find_box(b, children, meta_end, "iloc");
    const size_t iprp = find_box(b, children, meta_end, "iprp");
    if (pitm == meta_end || iloc == meta_end || iprp == meta_end) return {};
    const unsigned primary =
        b[pitm + 8] == 0 ? (b[pitm + 12] << 8 | b[pitm + 13]) : get32be(b, pitm + 12);
    const size_t iprp_end = iprp + get32be(b, iprp);
    const size_t ipco = find_box(b, iprp + 8, iprp_end, "ipco");
    const size_t ipma = find_box(b, iprp + 8, iprp_end, "ipma");
    if (ipco == iprp_end || ipma == iprp_end || ipma < ipco) return {};
    // The new property's index (1-based): the count of boxes in ipco, plus one.
    unsigned index = 1;
    for (size_t at = ipco + 8; at < ipco + get32be(b, ipco); at += get32be(b, at))
        ++index;
    // The primary item's entry in ipma.
    const unsigned version = b[ipma + 8], flags = b[ipma + 11];
    const size_t id_bytes = version < 1 ? 2 : 4, assoc_bytes = flags & 1 ? 2 : 1;
    const uint32_t entries = get32be(b, ipma + 12);
    size_t at = ipma + 16, insert_assoc = 0;
    for (uint32_t e = 0; e < entries; ++e) {
        const unsigned id = id_bytes == 2 ? (b[at] << 8 | b[at + 1]) : get32be(b, at);
        const size_t count_at = at + id_bytes;
        const unsigned count = b[count_at];
        at = count_at + 1 + count * assoc_bytes;
        if (id == primary) {
            insert_assoc = at;
            b[count_at] = uint8_t(count + 1);
        }
    }
    if (!insert_assoc) return {};
    const bytes assoc = assoc_bytes == 2 ? bytes{uint8_t(0x80 | index >> 8), uint8_t(index)}
                                         : bytes{uint8_t(0x80 | index)};
    const bytes irot = {0, 0, 0, 9, 'i', 'r', 'o', 't', uint8_t(quarters & 3)};
    const size_t ipco_end = ipco + get32be(b, ipco);
    const uint32_t grown = uint32_t(irot.size() + assoc.size());
    // Later insertions first, so that the earlier offsets hold.
    b.insert(b.begin() + long(insert_assoc), assoc.begin(), assoc.end());
    b.insert(b.begin() + long(ipco_end), irot.begin(), irot.end());
    set32be(b, ipma + irot.size(), get32be(b, ipma + irot.size()) + uint32_t(assoc.size()));
    set32be(b, ipco, get32be(b, ipco) + uint32_t(irot.size()));
    set32be(b, iprp, get32be(b, iprp) + grown);
    set32be(b, meta, get32be(b, meta) + grown);
    // iloc (before iprp, so unmoved) points into the file: what lies after meta moved on.
    if (iloc > iprp) return {};
    const unsigned iv = b[iloc + 8];
    const unsigned offset_size = b[iloc + 12] >> 4, length_size = b[iloc + 12] & 15;
    const unsigned base_size = b[iloc + 13] >> 4, index_size = iv >= 1 ? (b[iloc + 13] & 15) : 0;
    size_t p = iloc + 14;
    auto read = [&](size_t n) {
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k)
            v = v << 8 | b[p + k];
        p += n;
        return v;
    };
    auto add = [&](size_t field, size_t n) {
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k)
            v = v << 8 | b[field + k];
        v += grown;
        for (size_t k = 0; k < n; ++k)
            b[field + n - 1 - k] = uint8_t(v >> (8 * k));
    };
    const uint64_t items = read(iv < 2 ? 2 : 4);
    for (uint64_t i = 0; i < items; ++i) {
        read(iv < 2 ? 2 : 4); // item ID
        const unsigned method = iv >= 1 ? unsigned(read(2) & 15) : 0;
        read(2); // data reference index
        const size_t base_at = p;
        const uint64_t base = read(base_size);
        const uint64_t extents = read(2);
        for (uint64_t k = 0; k < extents; ++k) {
            read(index_size);
            const size_t offset_at = p;
            read(offset_size);
            read(length_size);
            if (method == 0 && (base_size == 0 || base == 0)) add(offset_at, offset_size);
        }
        if (method == 0 && base_size && base) add(base_at, base_size);
    }
    return b;
}

} // namespace picture_files
