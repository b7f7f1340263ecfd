// Colour-space maths written out for tests: sRGB's transfer function, RGB to XYZ matrices from
// primaries and white, and Display P3's profile made with Little CMS.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <lcms2.h>
#include <vector>

namespace colour_maths {

using matrix = std::array<std::array<double, 3>, 3>;
using vec = std::array<double, 3>;
// White x,y, red x,y, green x,y, blue x,y.
using chromaticities = std::array<double, 8>;

constexpr chromaticities srgb{0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
constexpr chromaticities display_p3{0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060};

inline double srgb_to_linear(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}
inline double linear_to_srgb(double l) {
    l = std::clamp(l, 0.0, 1.0);
    return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

inline vec times(const matrix &m, const vec &v) {
    vec out{};
    for (int i = 0; i < 3; ++i)
        out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return out;
}
inline matrix inverse(const matrix &m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    matrix r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
            r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
        }
    return r;
}
inline vec xyz_of(double x, double y) {
    return {x / y, 1.0, (1 - x - y) / y};
}
// Linear RGB to XYZ: the primaries' XYZ as columns, scaled so that RGB 1,1,1 is the white.
inline matrix rgb_to_xyz(const chromaticities &c) {
    matrix p{};
    for (int k = 0; k < 3; ++k) {
        const vec primary = xyz_of(c[2 + 2 * k], c[3 + 2 * k]);
        for (int i = 0; i < 3; ++i)
            p[i][k] = primary[i];
    }
    const vec s = times(inverse(p), xyz_of(c[0], c[1]));
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            p[i][k] *= s[k];
    return p;
}

// An 8-bit sRGB pixel for a pixel of `from` (same white) whose channels decode to linear light
// through `decode`.
template <class decode_fn>
std::array<uint8_t, 3> to_srgb8(const std::array<uint8_t, 3> &pixel, const chromaticities &from,
                                decode_fn decode) {
    const vec linear{decode(pixel[0] / 255.0), decode(pixel[1] / 255.0), decode(pixel[2] / 255.0)};
    const vec out = times(inverse(rgb_to_xyz(srgb)), times(rgb_to_xyz(from), linear));
    std::array<uint8_t, 3> r{};
    for (int i = 0; i < 3; ++i)
        r[i] = uint8_t(std::lround(linear_to_srgb(out[i]) * 255));
    return r;
}

// The bytes of `profile` as Little CMS writes it; the profile is closed.
inline std::vector<uint8_t> profile_bytes(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// An ICC profile of Display P3 (P3 primaries, D65 white, sRGB's curve), as Little CMS writes it.
inline std::vector<uint8_t> display_p3_profile() {
    const cmsCIExyY white{display_p3[0], display_p3[1], 1};
    const cmsCIExyYTRIPLE primaries{{display_p3[2], display_p3[3], 1},
                                    {display_p3[4], display_p3[5], 1},
                                    {display_p3[6], display_p3[7], 1}};
    const cmsFloat64Number params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve *curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    cmsToneCurve *curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return profile_bytes(p);
}

} // namespace colour_maths
