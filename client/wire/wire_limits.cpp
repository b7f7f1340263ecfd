/*
 * Builds the text of messages about pixels that records cannot reach or carry exactly, and about a
 * host that refuses datagrams. The functions turn counts, types and flags into a string, print
 * nothing and keep no state. The limits they quote come from max_coordinate, so the text follows
 * the header's numbers.
 */
#include "wire_limits.h"

namespace limits {

namespace {

std::string named(subject what) {
    return what == subject::image     ? "the image lies"
           : what == subject::picture ? "the picture lies"
                                      : "the frames lie";
}

} // namespace

// A negative type reads as "0 or 1", whose limit of 65535 it shares; type 3 gives "(0 to 4095)".
std::string wholly_outside_reach(subject what, int type, bool on_wall) {
    return named(what) + " wholly outside the coordinates that type " +
           (type < 0 ? std::string("0 or 1") : std::to_string(type)) + " can reach" +
           (on_wall ? " on each canvas" : "") + " (0 to " + std::to_string(max_coordinate(type)) +
           ")";
}

std::string wholly_outside_tiles(subject what) {
    return named(what) + " wholly outside the wall's tiles";
}

std::string past_reach(size_t pixels, int type, bool each_frame, bool on_wall, sides where) {
    const std::string limit = std::to_string(max_coordinate(type));
    const bool before = where.left || where.above;
    // Left and above together give "left of or above the screen"; left and beyond with type 4 give
    // "outside coordinates 0 to 4095". With no side set, the text falls to "past coordinate".
    const std::string place =
        before && where.beyond ? "outside coordinates 0 to " + limit
        : before               ? std::string(where.left ? "left of" : "") +
                       (where.left && where.above ? " or " : "") + (where.above ? "above" : "") +
                       (on_wall ? " their screen" : " the screen") + " (below coordinate 0)"
                 : "past coordinate " + limit;
    // The canvas is left out when pixels lie only before 0, since that wording already names the
    // screen.
    return std::to_string(pixels) + (pixels == 1 ? " pixel" : " pixels") +
           (each_frame ? " of each frame" : "") + (pixels == 1 ? " lies " : " lie ") + place +
           (on_wall && !(before && !where.beyond) ? " of their canvas" : "") +
           (pixels == 1 ? " and is not sent" : " and are not sent");
}

std::string cannot_carry(int type, size_t pixels, bool first_frame, bool dithered) {
    return "type " + std::to_string(type) + " cannot carry " + std::to_string(pixels) +
           " of the pixels" + (first_frame ? " of the first frame" : "") +
           " exactly: " + loss_description(type, dithered);
}

std::string loss_description(int type, bool dithered) {
    // Types other than 4 and 5 share the last text, and `dithered` changes nothing for them.
    return type == 4 && dithered   ? "colours are dithered to 3-3-2 levels and drawn opaque"
           : type == 4             ? "colours keep their top 3-3-2 bits and are drawn opaque"
           : type == 5 && dithered ? "colours are dithered to 2-2-2 levels, alpha keeps its top "
                                     "2 bits"
           : type == 5             ? "colours and alpha keep their top 2 bits"
                                   : "translucent pixels are drawn opaque";
}

std::string refused(const std::string &host, const std::string &port) {
    return host + " port " + port + " refused the datagrams: is fbcanvas running there?";
}

} // namespace limits
