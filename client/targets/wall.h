// A wall: several canvases side by side that together show one large virtual canvas. Each canvas
// shows one rectangle of it, its tile; the space between tiles (the bezels) is shown nowhere.
//
// A wall file has one line per canvas, "HOST PORT X Y W H": the canvas at HOST, UDP port PORT,
// shows the W x H rectangle whose top left corner is at X,Y of the virtual canvas. Lines that
// start with '#' (after any blanks) and blank lines are ignored. Tiles may not overlap.
#pragma once

#include "error.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct wall_tile {
    std::string host, port;
    long x = 0, y = 0, width = 0, height = 0; // on the virtual canvas
    int line = 0;                             // of the wall file, counting every line from 1
};

struct wall_error {
    int line = 0; // 0: the file as a whole
    std::string reason;
};

// The largest coordinate and size a wall file may give.
constexpr long max_wall_value = 0xFFFF;
// Wall files are small; a larger file is not one (and a device such as /dev/zero never ends).
constexpr size_t max_wall_file = 1 << 20;

// Reads the whole file; a failure when it is missing or unreadable.
result<std::string> read_wall_file(const std::string &path);

// Every tile of a wall file's text in file order, after checking every line and every pair of
// tiles. On the first fault found in file order: nothing, and `error` names its line.
std::optional<std::vector<wall_tile>> parse_wall(std::string_view text, wall_error &error);

// "FILE:LINE: reason", or "FILE: reason" for the file as a whole.
std::string wall_message(const std::string &path, const wall_error &error);

// The tiles of the wall file `path`: a failure when it cannot be read, a usage error naming the
// line when a line is bad.
result<std::vector<wall_tile>> load_wall(const std::string &path);

// True when the two tiles share at least one pixel.
bool tiles_overlap(const wall_tile &a, const wall_tile &b);

// Where a picture of `width` x `height`, with its top left pixel at (at_x, at_y) of the virtual
// canvas, meets `tile`: the picture's columns and rows that lie inside the tile, and where the
// first of them lands in the tile's own coordinates (virtual x - X, y - Y). Empty when none do.
struct tile_window {
    unsigned column = 0, row = 0, width = 0, height = 0; // in the picture
    long at_x = 0, at_y = 0;                             // in the tile
    bool empty() const { return width == 0 || height == 0; }
};
tile_window window_on_tile(unsigned width, unsigned height, long at_x, long at_y,
                           const wall_tile &tile);

// The order in which the runs of datagrams of several canvases are sent so that every canvas
// changes together: canvas t's run i (of counts[t]) stands at the fraction (i + 1/2) / counts[t] of
// the sequence, earlier fractions first, ties to the earlier canvas. Pairs of (canvas, run).
std::vector<std::pair<size_t, size_t>> interleaved_order(const std::vector<size_t> &counts);
