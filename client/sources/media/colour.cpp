#include "colour.h"

#include <lcms2.h>

namespace {

// sRGB's (and Rec. 709's) primaries and its D65 white, as xy chromaticities.
constexpr std::array<double, 8> srgb_chromaticities{0.3127, 0.3290, 0.64, 0.33,
                                                    0.30,   0.60,   0.15, 0.06};

using profile_handle = std::unique_ptr<void, decltype(&cmsCloseProfile)>;

profile_handle no_profile() {
    return {nullptr, cmsCloseProfile};
}

// A matrix/curve profile for PNG's gAMA (the encoding exponent: pixels are linear light to the
// power gamma) and cHRM; a missing one takes sRGB's value, as browsers do.
profile_handle png_profile(const colour_info &info) {
    const std::array<double, 8> c = info.chrm ? *info.chrm : srgb_chromaticities;
    const cmsCIExyY white{c[0], c[1], 1.0};
    const cmsCIExyYTRIPLE primaries{{c[2], c[3], 1.0}, {c[4], c[5], 1.0}, {c[6], c[7], 1.0}};
    cmsToneCurve *curve = nullptr;
    if (info.gamma > 0) {
        curve = cmsBuildGamma(nullptr, 1.0 / info.gamma);
    } else {
        // cHRM without gAMA: sRGB's own transfer function.
        const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
    }
    if (!curve) return no_profile();
    cmsToneCurve *curves[3] = {curve, curve, curve};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    return {p, cmsCloseProfile};
}

} // namespace

std::string untagged_warning(const std::string &name, const std::string &why) {
    return name + ": " + why + "; shown untagged, as sRGB";
}

struct srgb_converter::transform {
    colour_info key;
    cmsHTRANSFORM handle = nullptr; // none: the pixels are sRGB already
    ~transform() {
        if (handle) cmsDeleteTransform(handle);
    }
};

srgb_converter::srgb_converter() = default;
srgb_converter::~srgb_converter() = default;

outcome srgb_converter::convert(const colour_info &info, uint8_t *rgba, unsigned width,
                                unsigned height, size_t stride) {
    if (!info.tagged()) return done{};
    if (!held || !(held->key == info)) {
        held.reset();
        auto made = std::make_unique<transform>();
        made->key = info;
        profile_handle from = no_profile();
        if (!info.icc.empty()) {
            from = {cmsOpenProfileFromMem(info.icc.data(), cmsUInt32Number(info.icc.size())),
                    cmsCloseProfile};
            if (!from) return failure("the embedded colour profile cannot be read");
            // A grey or CMYK profile does not describe RGB pixels: browsers pass it over.
            if (cmsGetColorSpace(from.get()) != cmsSigRgbData) from = no_profile();
        } else {
            from = png_profile(info);
            if (!from) return failure("the PNG's gAMA and cHRM make no colour profile");
        }
        if (from) {
            profile_handle to{cmsCreate_sRGBProfile(), cmsCloseProfile};
            // Perceptual, as Chromium's skcms reads a profile: a profile's perceptual table where
            // it has one; for matrix/curve profiles (most cameras' and PNG's) it is the same
            // as relative colorimetric, colours outside sRGB clipped. No black point
            // compensation.
            made->handle = cmsCreateTransform(from.get(), TYPE_RGBA_8, to.get(), TYPE_RGBA_8,
                                              INTENT_PERCEPTUAL,
                                              cmsFLAGS_COPY_ALPHA | cmsFLAGS_HIGHRESPRECALC);
            if (!made->handle) return failure("the embedded colour profile cannot be applied");
        }
        held = std::move(made);
    }
    if (held->handle && width && height)
        cmsDoTransformLineStride(held->handle, rgba, rgba, width, height, cmsUInt32Number(stride),
                                 cmsUInt32Number(stride), 0, 0);
    return done{};
}

outcome to_srgb(const colour_info &info, uint8_t *rgba, unsigned width, unsigned height,
                size_t stride) {
    thread_local srgb_converter last;
    return last.convert(info, rgba, width, height, stride);
}
