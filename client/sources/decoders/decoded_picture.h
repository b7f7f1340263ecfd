// A still picture decoded from a file's bytes by one of the format decoders (JPEG, HEIF, SVG,
// JPEG XL), as stored: before it is turned upright and made sRGB (finish_picture does both).
#pragma once

#include "colour.h"
#include "image.h"

#include <string>

struct decoded_picture {
    rgba_image image;    // RGBA, as the file stores it
    int orientation = 1; // EXIF Orientation (1-8) the file asks to be shown in
    colour_info colour;  // what makes the pixels sRGB; untagged: sRGB already
    std::string warning; // damage that decoding passed over (a cut-short file), if any
    std::string name;    // of the file, for warnings
};

// The picture upright (unless `autorotate` is off) and in sRGB. A profile that cannot be used, or
// one larger than max_profile_bytes, leaves the pixels as they are, as browsers show them: `note`
// (when given) gets the picture's warnings, the decoder's and that one, in one line.
result<rgba_image> finish_picture(decoded_picture picture, bool autorotate,
                                  std::string *note = nullptr);
