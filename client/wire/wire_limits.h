// The limits of the wire format and of what the sender makes in memory, and the messages that
// name them: one place for each, shared by every stage.
#pragma once

#include <cstddef>
#include <string>

namespace limits {

// The largest coordinate that records of `type` carry: 12 bits for the packed types 2 to 5, 16
// for 0 and 1; -1 (each pixel in its cheapest type) reaches as far as 0 and 1 do.
constexpr long max_coordinate(int type) {
    return type >= 2 ? 0xFFF : 0xFFFF;
}

// Pictures, fills, test cards and scaled frames are made in memory; beyond this many pixels a
// typo would exhaust it.
constexpr long max_area = 1L << 25;

// The largest side of a size given on the command line, and of a --fit box.
constexpr long max_side = 0x10000;
constexpr long max_fit = 0xFFFF;

// What a picture is called in messages: a still on one canvas, a still on a wall, or frames.
enum class subject { image, picture, frames };

// "the image lies wholly outside the coordinates that type 0 or 1 can reach (0 to 65535)", and
// with `on_wall` "... on each canvas (0 to ...)".
std::string wholly_outside_reach(subject what, int type, bool on_wall);

// "the picture lies wholly outside the wall's tiles".
std::string wholly_outside_tiles(subject what);

// Which sides of the reach of records the pixels left out lie on: left of x = 0, above y = 0,
// past the largest coordinate of the type.
struct sides {
    bool left = false, above = false, beyond = false;
};

// "N pixels [of each frame] lie past coordinate L [of their canvas] and are not sent"; "... lie
// left of [or above] the screen (below coordinate 0) ..." when they lie only there, and "... lie
// outside coordinates 0 to L ..." when on both.
std::string past_reach(size_t pixels, int type, bool each_frame, bool on_wall, sides where);

// "type T cannot carry N of the pixels [of the first frame] exactly: what it does to them".
std::string cannot_carry(int type, size_t pixels, bool first_frame, bool dithered);

// What a forced lossy `type` does to the pixels it cannot carry, for the warning; `dithered` when
// their colours were dithered to the type's levels rather than cut.
std::string loss_description(int type, bool dithered = false);

// "HOST port PORT refused the datagrams: is fbcanvas running there?"
std::string refused(const std::string &host, const std::string &port);

} // namespace limits
