// Painting a wall: one picture cut into tiles, each tile sent to its own canvas at its own pace,
// the canvases' datagrams interleaved so that they change together.
#pragma once

#include "frames.h"
#include "options.h"
#include "wall.h"

#include <vector>

// The tiles of the wall file `path`: exits 1 when it cannot be read, 2 when a line is bad.
std::vector<wall_tile> load_wall(const std::string &path);

// Sends the picture (already fitted as --fit asks), placed at --at on the wall's virtual canvas,
// to every canvas of the wall, resolving every name first; returns the exit status.
int send_wall(const options &o, const std::vector<wall_tile> &tiles, rgba_image picture);

// Plays a clip of `width` x `height` frames (already fitted and dithered) across the wall: each
// tile sends what changed on it since its last frame, and the whole tile at each refresh; a
// frame the source skips is skipped on every tile. Returns the exit status.
int play_wall(const options &o, const std::vector<wall_tile> &tiles, frame_source &source,
              unsigned width, unsigned height);
