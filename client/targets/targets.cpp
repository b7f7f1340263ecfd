/*
 * Turns wall tiles into connected sockets and per-canvas state, then cuts each picture into one
 * window per canvas and encodes it. connect_canvases and make_canvas_set both keep the order of
 * the tiles, so a canvas, its connection and its aim share one index. aim has to run before
 * encode_frame, and again when the picture size changes, because it builds the windows and
 * encoders that encode_frame reads. The encoded datagrams stay in each canvas until the next
 * encode_frame.
 */
#include "targets.h"

#include "wire_limits.h"

// An empty set counts as all refused, while any_refused is false for it.
bool canvas_set::all_refused() const {
    for (const auto &c : canvases)
        if (!c->refused) return false;
    return true;
}

bool canvas_set::any_refused() const {
    for (const auto &c : canvases)
        if (c->refused) return true;
    return false;
}

send_totals canvas_set::totals() const {
    send_totals all;
    for (const auto &c : canvases)
        all.add(c->sent);
    return all;
}

void canvas_set::set_rate(double datagrams_per_second) {
    // make_canvas_set reads this rate only while it builds the set, so changing the setting alone
    // would leave the existing pacers at their old rate.
    settings.rate = datagrams_per_second;
    for (auto &c : canvases)
        c->pace.restart(datagrams_per_second);
}

wall_tile lone_canvas(const std::string &host, const std::string &port) {
    // The zero width and height do not form a usable tile: window_on_tile would find every picture
    // outside it. That is why window_for never reads the tile of a set without a wall path.
    return {host, port, 0, 0, 0, 0, 0};
}

result<std::vector<connection>> connect_canvases(const std::vector<wall_tile> &tiles,
                                                 const std::string &wall_path) {
    std::vector<connection> links;
    // A connection does not close its socket when it is destroyed, so the links opened so far must
    // be closed by hand before an early return.
    auto close_all = [&] {
        for (connection &c : links)
            close_connection(c);
    };
    for (const wall_tile &tile : tiles) {
        result<connection> link = connect_udp(tile.host, tile.port);
        if (!link) {
            close_all();
            error e = link.failed();
            // Without a wall file every cause becomes a plain failure with its message unprefixed.
            // On a wall only an unresolved name changes its kind; other kinds pass through.
            if (wall_path.empty()) return error{error_kind::failure, e.message};
            if (e.kind == error_kind::unresolved) e.kind = error_kind::usage;
            e.message = wall_message(wall_path, {tile.line, e.message});
            return e;
        }
        links.push_back(*link);
    }
    return links;
}

canvas_set make_canvas_set(const std::vector<wall_tile> &tiles, const std::string &wall_path,
                           const target_settings &settings, pipeline_clock &clock) {
    canvas_set set{{}, wall_path, settings};
    // Each canvas has its own heap allocation because its datagram builder captures `this`.
    // Canvases held by value would be relocated as the vector grows, leaving the builders pointing
    // at the old addresses.
    for (const wall_tile &tile : tiles)
        set.canvases.push_back(
            std::make_unique<canvas_target>(tile, pacer(settings.rate, settings.burst, clock)));
    return set;
}

namespace {

// Where pictures of `size` meet the canvas: on a wall its tile's window; a lone canvas takes
// them whole, at their place.
tile_window window_for(const canvas_set &set, const canvas_target &c, picture_size size) {
    const long at_x = set.settings.at_x, at_y = set.settings.at_y;
    if (!set.on_wall()) return {0, 0, size.width, size.height, at_x, at_y};
    return window_on_tile(size.width, size.height, at_x, at_y, c.tile);
}

// The canvas's part of a frame, in place: its rows start where the whole frame's do.
frame_view part_of(const frame_view &f, const tile_window &w) {
    // With 3 channels and a stride of 300, a window at row 2, column 10 starts at 2 * 300 + 10 * 3
    // = 630. The view keeps the whole frame's stride, so stepping down a row skips the pixels of
    // other tiles. `undithered` takes the same offset and so must share the layout of `data`.
    const size_t offset = size_t(w.row) * f.stride() + size_t(w.column) * f.channels;
    return {w.width,         w.height,   f.channels,
            f.data + offset, f.stride(), f.undithered ? f.undithered + offset : nullptr};
}

} // namespace

// The verdict comes from sums over all canvases, after the loop, so a failure returns with `aimed`
// already rebuilt.
outcome aim(const canvas_set &set, aim_of_set &aimed, picture_size size, const frame_view *still,
            const std::function<void(const std::string &)> &note) {
    const int type = set.settings.forced_type;
    const bool wall = set.on_wall();
    size_t covered = 0;
    frame_encoder::reach reach;
    limits::sides sides;
    const long limit = limits::max_coordinate(type);
    aimed.resize(set.canvases.size());
    for (size_t t = 0; t < set.canvases.size(); ++t) {
        canvas_aim &a = aimed[t];
        a.window = window_for(set, *set.canvases[t], size);
        // Dropped before the empty check, so that a canvas the picture now misses does not keep
        // its previous encoder; encode_frame skips a canvas that has none.
        a.encoder.reset();
        if (a.window.empty()) continue;
        const tile_window &w = a.window;
        sides.left = sides.left || w.at_x < 0;
        sides.above = sides.above || w.at_y < 0;
        // The -1 gives the last column or row: at_x 10 and width 5 cover 10 to 14, so a limit of
        // 14 is still met.
        sides.beyond = sides.beyond || w.at_x + long(w.width) - 1 > limit ||
                       w.at_y + long(w.height) - 1 > limit;
        a.encoder = std::make_unique<frame_encoder>(a.window.width, a.window.height, a.window.at_x,
                                                    a.window.at_y, type);
        covered += size_t(a.window.width) * a.window.height;
        if (still) {
            const frame_encoder::reach r = a.encoder->drawn(part_of(*still, a.window));
            reach.inside += r.inside, reach.outside += r.outside;
        } else {
            reach.outside += a.encoder->outside();
            reach.inside += size_t(a.window.width) * a.window.height - a.encoder->outside();
        }
    }
    using limits::subject;
    const subject what = !still ? subject::frames : wall ? subject::picture : subject::image;
    // The checks narrow down: no pixel on any tile, then pixels only past the types' reach, then
    // none counted at all. The last needs a still, since without one the two counts add up to the
    // covered area.
    if (covered == 0) return failure(limits::wholly_outside_tiles(what));
    if (reach.inside == 0 && reach.outside > 0)
        return failure(limits::wholly_outside_reach(what, type, wall));
    if (reach.inside == 0)
        return failure(wall ? "the picture has no visible pixels on the wall: every one there is "
                              "fully transparent"
                            : "the image has no visible pixels: every one is fully transparent");
    if (reach.outside > 0) note(limits::past_reach(reach.outside, type, !still, wall, sides));
    return done{};
}

size_t encode_frame(canvas_set &set, aim_of_set &aimed, const frame_view &f, bool whole) {
    size_t inexact = 0;
    for (size_t t = 0; t < set.canvases.size(); ++t) {
        canvas_target &c = *set.canvases[t];
        // Cleared ahead of the skip below, so that a refused or unaimed canvas ends with an empty
        // list and not the last frame's datagrams.
        c.datagrams.clear();
        if (t >= aimed.size() || !aimed[t].encoder || c.refused) continue;
        inexact += aimed[t].encoder->encode(part_of(f, aimed[t].window), whole, c.out).inexact;
        c.out.flush();
    }
    return inexact;
}

std::string refusal_warning(const canvas_set &set, const canvas_target &c) {
    std::string reason = limits::refused(c.tile.host, c.tile.port);
    // Expects `c.refused` to be set already; otherwise the last canvas to refuse would still be
    // reported as leaving others running.
    if (!set.all_refused()) reason += " The other canvases go on.";
    return wall_message(set.wall_path, {c.tile.line, reason});
}
