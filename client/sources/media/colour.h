// Colour as viewers show it: pictures tagged with an ICC profile, or with PNG's gAMA and cHRM,
// converted to sRGB with Little CMS. Untagged pictures are sRGB already.
#pragma once

#include "error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The largest embedded ICC profile that is read (browsers take a few MB at most): a larger one
// leaves the picture untagged, with a warning.
constexpr size_t max_profile_bytes = size_t(4) << 20;

// The one-line warning for a picture shown untagged because its profile cannot be used.
std::string untagged_warning(const std::string &name, const std::string &why);

struct colour_info {
    std::vector<uint8_t> icc{}; // an embedded ICC profile (JPEG, PNG iCCP, WebP)
    double gamma = 0;           // PNG gAMA as the file gives it (1/1.8: 0.5556); 0: none
    std::optional<std::array<double, 8>>
        chrm{}; // PNG cHRM: white x,y, red x,y, green x,y, blue x,y

    bool tagged() const { return !icc.empty() || gamma > 0 || chrm; }
    bool operator==(const colour_info &) const = default;
};

// One transform to sRGB, made for the first info it is given and kept while the same info comes
// again (the frames of one stream), made anew when another comes.
class srgb_converter {
  public:
    srgb_converter();
    ~srgb_converter();
    srgb_converter(const srgb_converter &) = delete;
    srgb_converter &operator=(const srgb_converter &) = delete;

    // As to_srgb.
    outcome convert(const colour_info &info, uint8_t *rgba, unsigned width, unsigned height,
                    size_t stride);

  private:
    struct transform;
    std::unique_ptr<transform> held;
};

// Converts RGBA pixels (rows `stride` bytes apart) in place to sRGB; alpha untouched. Untagged
// (empty info) is sRGB and left as it is. A profile lcms cannot read is a failure value. An ICC
// profile wins over gAMA and cHRM; gAMA alone means sRGB's primaries, as browsers read it. Keeps
// the last transform of the calling thread for the next call with the same info.
outcome to_srgb(const colour_info &info, uint8_t *rgba, unsigned width, unsigned height,
                size_t stride);
