// Animated GIFs written byte by byte, so that a test knows every frame, disposal and index.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

struct gif_frame {
    unsigned x, y, w, h;
    unsigned delay_cs;            // hundredths of a second, as stored
    unsigned disposal;            // 1 keep, 2 back to transparent, 3 back to the frame before
    std::vector<uint8_t> indices; // w * h palette indices; index 7 is transparent
    unsigned transparent = 7;     // the index that is transparent; above 255 none
};

inline constexpr uint8_t transparent_index = 7;
inline constexpr std::array<uint8_t, 3> palette[8] = {{0, 0, 0},      {255, 0, 0},     {0, 255, 0},
                                                      {0, 0, 255},    {255, 255, 255}, {12, 34, 56},
                                                      {200, 100, 50}, {1, 1, 1}};

// LZW with 8-bit literals only and a clear code every 250 codes, so that codes stay 9 bits.
inline void put_lzw(std::vector<uint8_t> &out, const std::vector<uint8_t> &indices) {
    std::vector<uint8_t> packed;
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
        if (i % 250 == 0) code(256);
        code(indices[i]);
    }
    code(257);
    if (count > 0) packed.push_back(uint8_t(bits));
    out.push_back(8);
    for (size_t at = 0; at < packed.size(); at += 255) {
        size_t n = std::min<size_t>(255, packed.size() - at);
        out.push_back(uint8_t(n));
        out.insert(out.end(), packed.begin() + long(at), packed.begin() + long(at + n));
    }
    out.push_back(0);
}

inline std::vector<uint8_t> gif_file(unsigned w, unsigned h, const std::vector<gif_frame> &frames,
                                     uint8_t background = 0) {
    auto u16 = [](std::vector<uint8_t> &b, unsigned v) {
        b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
    };
    std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
    u16(b, w), u16(b, h);
    b.insert(b.end(), {0xF7, background, 0}); // a global table of 256 colours
    for (int i = 0; i < 256; ++i)
        b.insert(b.end(), palette[i % 8].begin(), palette[i % 8].end());
    for (const gif_frame &f : frames) {
        b.insert(b.end(), {0x21, 0xF9, 4, uint8_t(f.disposal << 2 | (f.transparent < 256))});
        u16(b, f.delay_cs);
        b.insert(b.end(), {uint8_t(f.transparent), 0, 0x2C});
        u16(b, f.x), u16(b, f.y), u16(b, f.w), u16(b, f.h);
        b.push_back(0);
        put_lzw(b, f.indices);
    }
    b.push_back(0x3B);
    return b;
}
