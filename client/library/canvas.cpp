// libfbcanvas: the sender's pipeline behind fbcanvas::canvas (include/fbcanvas/canvas.h). A
// canvas is a canvas_set (one target per screen) with its sockets, and the same frame step as
// fbcanvas-send (scheduler/player.h): paint() and fill() aim a player at a still and send it
// whole; show() keeps its own player's aim from frame to frame, so that the encoder sends only
// what changed. Start reading at canvas::state.
#include <fbcanvas/canvas.h>

#include "player.h"
#include "targets.h"
#include "transport.h"
#include "wall.h"
#include "wire_limits.h"

#include <utility>

namespace fbcanvas {

namespace {

// The pipeline's kinds of error as the API names them: a kind added to the pipeline and not
// mapped here stops the build.
#pragma GCC diagnostic error "-Wswitch"
error::kind public_kind(error_kind k) {
    switch (k) {
    case error_kind::usage: return error::kind::usage;
    case error_kind::failure: return error::kind::failure;
    case error_kind::unresolved: return error::kind::unresolved;
    case error_kind::refused: return error::kind::refused;
    }
    return error::kind::failure;
}

[[noreturn]] void raise(const ::error &e) {
    throw fbcanvas::error(public_kind(e.kind), e.message);
}

template <class T> T take(result<T> r) {
    if (!r) raise(r.failed());
    return std::move(*r);
}

// The pipeline's view of a caller's picture, after checking that it is one.
frame_view view_of(const picture &p) {
    const unsigned channels = p.layout == layout::rgb ? 3 : 4;
    auto bad = [](const std::string &why) { raise(bad_usage(why)); };
    if (p.layout != layout::rgb && p.layout != layout::rgba) bad("the picture's layout is unknown");
    if (p.width == 0 || p.height == 0)
        bad("the picture is empty (" + std::to_string(p.width) + "x" + std::to_string(p.height) +
            ")");
    if (p.width > limits::max_side || p.height > limits::max_side)
        bad("the picture is " + std::to_string(p.width) + "x" + std::to_string(p.height) +
            ", larger than " + std::to_string(limits::max_side) + " on a side");
    if (!p.data) bad("the picture has no pixels (data is null)");
    const size_t row = size_t(p.width) * channels;
    if (p.stride_bytes != 0 && p.stride_bytes < row)
        bad("the picture's rows are " + std::to_string(p.stride_bytes) +
            " bytes apart, fewer than " + std::to_string(row) + " (" + std::to_string(p.width) +
            " pixels of " + std::to_string(channels) + " bytes)");
    return {p.width, p.height, channels, p.data, p.stride_bytes, nullptr};
}

// The library reports nothing as it goes: warnings about a wall's refusing screen show in
// summary().refused.
class quiet_reporter : public reporter {};

// Where show() was last aimed.
struct shown_place {
    unsigned width = 0, height = 0;
    long x = 0, y = 0;
    bool operator==(const shown_place &) const = default;
};

} // namespace

// Two players over the one set of canvases: show()'s keeps its aim and what it last sent from
// frame to frame; paint() and fill() aim their own at each still.
struct canvas::state {
    canvas_set set;
    udp_transport net;
    quiet_reporter report;
    player shows{set, net, real_clock(), report, 2};
    player paints{set, net, real_clock(), report, 0};
    std::optional<shown_place> shown;

    state(const std::vector<wall_tile> &tiles, const std::string &wall_path)
        : set(make_canvas_set(tiles, wall_path, {})),
          net(take(connect_canvases(tiles, wall_path))) {}

    // A picture that lands nowhere visible is the caller's mistake: a usage error.
    static void aim(player &p, canvas_set &set, long x, long y, const frame_view &v, bool still) {
        set.settings.at_x = x, set.settings.at_y = y;
        if (outcome aimed = p.aim({v.width, v.height}, still ? &v : nullptr); !aimed)
            raise(bad_usage(aimed.failed().message));
    }

    void send(player &p, const frame_view &v, bool still) {
        const timed_frame frame{v, p.progress().frame, real_clock().now()};
        if (auto sent = p.send(frame, still); !sent) raise(sent.failed());
    }

    void paint(const frame_view &v, long x, long y) {
        aim(paints, set, x, y, v, true);
        send(paints, v, true);
    }

    void show(const frame_view &v, long x, long y) {
        const shown_place place{v.width, v.height, x, y};
        if (shown != place) {
            shown.reset();
            aim(shows, set, x, y, v, false);
            shown = place;
        }
        send(shows, v, false);
    }
};

canvas::canvas(std::unique_ptr<state> s) : s(std::move(s)) {}

canvas::canvas(const std::string &host, uint16_t port)
    : s(std::make_unique<state>(std::vector{lone_canvas(host, std::to_string(port))}, "")) {}

canvas canvas::wall(const std::string &wall_file) {
    const std::vector<wall_tile> tiles = take(load_wall(wall_file));
    return canvas(std::make_unique<state>(tiles, wall_file));
}

canvas::canvas(canvas &&) noexcept = default;
canvas &canvas::operator=(canvas &&) noexcept = default;
canvas::~canvas() = default;

void canvas::set_rate(double datagrams_per_second) {
    if (!(datagrams_per_second > 0) || datagrams_per_second > 1e9)
        raise(bad_usage("the rate is " + std::to_string(datagrams_per_second) +
                        " datagrams per second: it must be above 0 and at most 1e9"));
    s->set.set_rate(datagrams_per_second);
}

void canvas::set_refresh(double seconds) {
    if (!(seconds >= 0))
        raise(bad_usage("the refresh is " + std::to_string(seconds) +
                        " seconds: it must be 0 (never) or more"));
    s->shows.refresh_every(seconds);
}

void canvas::paint(const picture &p, long x, long y) {
    s->paint(view_of(p), x, y);
}

void canvas::show(const picture &p, long x, long y) {
    s->show(view_of(p), x, y);
}

void canvas::fill(long x, long y, unsigned width, unsigned height, colour c) {
    if (width == 0 || height == 0 || long(width) * long(height) > limits::max_area)
        raise(bad_usage("a fill wants a size of at least 1x1 and at most " +
                        std::to_string(limits::max_area) + " pixels, not " + std::to_string(width) +
                        "x" + std::to_string(height)));
    const rgba_image filled = solid_image(width, height, c.r, c.g, c.b, c.a);
    s->paint({width, height, 4, filled.rgba.data()}, x, y);
}

void canvas::flush() {
    if (outcome settled = s->shows.settle(); !settled) raise(settled.failed());
}

sent_summary canvas::summary() const {
    const send_totals all = s->set.totals();
    sent_summary out{all.pixels, all.datagrams, all.bytes, all.bytes_by_type, 0};
    for (const auto &c : s->set.canvases)
        out.refused += c->refused;
    return out;
}

} // namespace fbcanvas
