// Where pictures go: the canvases, each showing one tile of the virtual picture. One canvas is a
// wall of one tile, whose tile is the whole picture at its place. Each canvas owns what it
// needs from frame to frame: its pacer, what it has been sent, and the datagrams of the frame
// being sent. Where the canvases are aimed (each one's window of the picture and its encoder:
// what was last sent to it, its forced or cheapest types) is an `aim_of_set`, held by the player
// that sends the frames.
#pragma once

#include "encode.h"
#include "error.h"
#include "pacer.h"
#include "report.h"
#include "transport.h"
#include "wall.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A frame's datagrams for one canvas, kept from frame to frame so that their memory is reused.
struct datagram_list {
    std::vector<std::vector<uint8_t>> items;
    size_t count = 0;

    void add(std::span<const uint8_t> d) {
        if (count == items.size()) items.emplace_back();
        items[count++].assign(d.begin(), d.end());
    }
    void clear() { count = 0; }
    std::span<const std::vector<uint8_t>> all() const { return {items.data(), count}; }
};

struct canvas_target {
    wall_tile tile;          // its host, port and place; of a lone canvas, only the host and port
    datagram_list datagrams; // of the frame being sent
    wire::datagram_builder out{[this](std::span<const uint8_t> d) { datagrams.add(d); }};
    pacer pace;
    send_totals sent;
    bool refused = false;

    canvas_target(wall_tile tile, pacer pace) : tile(std::move(tile)), pace(pace) {}
};

struct target_settings {
    long at_x = 0, at_y = 0; // of the pictures' top left pixel on the virtual canvas
    int forced_type = -1;    // -1: each pixel in its cheapest type
    double rate = 20000;     // datagrams per second, for each canvas
    double burst = pacer::default_burst;
};

struct canvas_set {
    std::vector<std::unique_ptr<canvas_target>> canvases;
    std::string wall_path; // empty for a lone canvas
    target_settings settings;

    bool on_wall() const { return !wall_path.empty(); }
    bool all_refused() const;
    bool any_refused() const;
    // What went out to all the canvases.
    send_totals totals() const;
    // Every canvas's pace from now on, with a full bucket.
    void set_rate(double datagrams_per_second);
};

// Where one canvas is aimed: its window of the pictures, placed in the canvas, and its encoder
// (none when the pictures miss its tile).
struct canvas_aim {
    tile_window window;
    std::unique_ptr<frame_encoder> encoder;
};
// The aims of a set's canvases, in their order.
using aim_of_set = std::vector<canvas_aim>;

// A lone canvas at HOST, PORT.
wall_tile lone_canvas(const std::string &host, const std::string &port);

// Resolves every canvas's name and connects its socket before anything is sent. On a wall a
// name that does not resolve is a usage error, and every error names its line of the wall file.
result<std::vector<connection>> connect_canvases(const std::vector<wall_tile> &tiles,
                                                 const std::string &wall_path);

canvas_set make_canvas_set(const std::vector<wall_tile> &tiles, const std::string &wall_path,
                           const target_settings &settings, pipeline_clock &clock = real_clock());

// Aims every canvas at pictures of `size` placed at the settings' place: its window and a fresh
// encoder. A failure when no canvas would show any of them; for a still, `still` is its
// picture and the failure also covers a picture of which nothing visible lands. `note` is given
// the pixels left out past the types' reach.
outcome aim(const canvas_set &set, aim_of_set &aimed, picture_size size, const frame_view *still,
            const std::function<void(const std::string &)> &note);

// Every canvas's datagrams for frame `f`: all its visible pixels when `whole`, else what changed
// since it was last sent. Returns the pixels that a forced type could not carry exactly.
size_t encode_frame(canvas_set &set, aim_of_set &aimed, const frame_view &f, bool whole);

// The warning for a canvas of a wall that refused its datagrams.
std::string refusal_warning(const canvas_set &set, const canvas_target &c);
