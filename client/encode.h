// How pictures become records: placing an image's pixels on the screen, fitting them to a type.
#pragma once

#include "image.h"
#include "wire.h"

#include <string>
#include <vector>

struct placement {
    std::vector<wire::pixel> pixels; // in screen order, alpha 0 left out
    size_t outside = 0;              // pixels beyond `max_coordinate`, left out
};

// The image's pixels at (at_x, at_y), without those that draw nothing (alpha 0) and those whose
// coordinates would exceed `max_coordinate`.
placement place(const rgba_image &image, long at_x, long at_y, long max_coordinate);

// Replaces every pixel that `type` cannot carry exactly by what the server will draw for it, and
// returns how many were replaced.
size_t quantise_all(std::vector<wire::pixel> &pixels, int type);

// What a forced lossy `type` does to the pixels it cannot carry, for the warning.
std::string loss_description(int type);
