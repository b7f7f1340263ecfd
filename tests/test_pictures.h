// Pictures a test draws itself, and writing them as PAM files (RGBA) for the encoders it runs.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

struct drawn_picture {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgba; // rows top to bottom
    uint8_t *at(unsigned x, unsigned y) { return &rgba[(size_t(y) * width + x) * 4]; }
    const uint8_t *at(unsigned x, unsigned y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

// A picture that differs in every pixel and from one `seed` to the next: colours from the
// position and the seed, opaque.
inline drawn_picture gradient_picture(unsigned width, unsigned height, unsigned seed) {
    drawn_picture p{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t *px = p.at(x, y);
            px[0] = uint8_t(x * 255 / (width > 1 ? width - 1 : 1) + seed * 50);
            px[1] = uint8_t(y * 255 / (height > 1 ? height - 1 : 1) + seed * 90);
            px[2] = uint8_t((x + y) * 4 + seed * 30);
            px[3] = 255;
        }
    return p;
}

// Sets the alpha of the rectangle at x, y of `w` x `h` pixels.
inline void set_alpha(drawn_picture &p, unsigned x, unsigned y, unsigned w, unsigned h,
                      uint8_t alpha) {
    for (unsigned row = y; row < y + h && row < p.height; ++row)
        for (unsigned column = x; column < x + w && column < p.width; ++column)
            p.at(column, row)[3] = alpha;
}

// Writes `p` as a PAM file of RGB_ALPHA; false if it could not.
inline bool write_pam(const drawn_picture &p, const std::string &path) {
    std::ofstream out(path, std::ios::binary);
    out << "P7\nWIDTH " << p.width << "\nHEIGHT " << p.height
        << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    out.write(reinterpret_cast<const char *>(p.rgba.data()), std::streamsize(p.rgba.size()));
    return bool(out);
}
