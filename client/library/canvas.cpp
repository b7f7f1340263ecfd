// libfbcanvas: the sender's pipeline behind fbcanvas::canvas. A canvas is a canvas_set (one
// target per screen) with its sockets; paint() and fill() aim it at a still and send it whole,
// show() keeps its own aim from frame to frame so that the encoder sends only what changed.
// Both hand their datagrams to the scheduler's send_frame, which paces and batches them.
#include <fbcanvas/canvas.h>

#include "scheduler.h"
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

// Where a canvas's targets are aimed: their windows and encoders, swapped in and out of the set.
struct aim_state {
    std::vector<tile_window> windows;
    std::vector<std::unique_ptr<frame_encoder>> encoders;
};

void swap_aim(canvas_set &set, aim_state &a) {
    a.windows.resize(set.canvases.size());
    a.encoders.resize(set.canvases.size());
    for (size_t t = 0; t < set.canvases.size(); ++t) {
        std::swap(set.canvases[t]->window, a.windows[t]);
        std::swap(set.canvases[t]->encoder, a.encoders[t]);
    }
}

// Where show() was last aimed.
struct shown_place {
    unsigned width = 0, height = 0;
    long x = 0, y = 0;
    bool operator==(const shown_place &) const = default;
};

} // namespace

struct canvas::state {
    canvas_set set;
    udp_transport net;
    quiet_reporter report;
    play_progress progress;
    std::optional<shown_place> shown;
    refresh_schedule refresh{2};
    double refresh_seconds = 2;
    clock_type::time_point first_shown;
    std::vector<uint8_t> fill_pixels;

    state(const std::vector<wall_tile> &tiles, const std::string &wall_path)
        : set(make_canvas_set(tiles, wall_path, {})),
          net(take(connect_canvases(tiles, wall_path))) {}

    void send() {
        if (auto sent = send_frame(set, net, real_clock(), report, progress); !sent)
            raise(sent.failed());
    }

    // A picture that lands nowhere visible is the caller's mistake: a usage error.
    void aim_at(long x, long y, picture_size size, const frame_view *still) {
        set.settings.at_x = x, set.settings.at_y = y;
        if (outcome aimed = aim(set, size, still, [](const std::string &) {}); !aimed)
            raise(bad_usage(aimed.failed().message));
    }

    // A still, whole, without disturbing show()'s aim.
    void paint(const frame_view &v, long x, long y) {
        aim_state frames;
        swap_aim(set, frames);
        try {
            aim_at(x, y, {v.width, v.height}, &v);
            encode_frame(set, v, true);
            send();
        } catch (...) {
            swap_aim(set, frames);
            throw;
        }
        swap_aim(set, frames);
    }

    void show(const frame_view &v, long x, long y) {
        const shown_place place{v.width, v.height, x, y};
        const auto now = real_clock().now();
        bool whole = false;
        if (shown != place) {
            shown.reset();
            aim_at(x, y, {v.width, v.height}, nullptr);
            shown = place;
            refresh = refresh_schedule(refresh_seconds);
            first_shown = now;
            whole = true;
        } else {
            whole = refresh.whole(seconds_between(first_shown, now));
        }
        encode_frame(set, v, whole);
        send();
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
    s->set.settings.rate = datagrams_per_second;
    for (auto &c : s->set.canvases)
        c->pace = pacer(datagrams_per_second, s->set.settings.burst);
}

void canvas::set_refresh(double seconds) {
    if (!(seconds >= 0))
        raise(bad_usage("the refresh is " + std::to_string(seconds) +
                        " seconds: it must be 0 (never) or more"));
    s->refresh_seconds = seconds;
    s->refresh = refresh_schedule(seconds);
    s->first_shown = real_clock().now();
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
    std::vector<uint8_t> &pixels = s->fill_pixels;
    pixels.resize(size_t(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4)
        pixels[i] = c.r, pixels[i + 1] = c.g, pixels[i + 2] = c.b, pixels[i + 3] = c.a;
    s->paint({width, height, 4, pixels.data(), 0, nullptr}, x, y);
}

void canvas::flush() {
    if (outcome settled = settle(s->set, s->net, s->report); !settled) raise(settled.failed());
}

sent_summary canvas::summary() const {
    sent_summary out;
    for (const auto &c : s->set.canvases) {
        out.pixels += c->sent.pixels;
        out.datagrams += c->sent.datagrams;
        out.bytes += c->sent.bytes;
        for (size_t t = 0; t < out.bytes_by_type.size(); ++t)
            out.bytes_by_type[t] += c->sent.bytes_by_type[t];
        out.refused += c->refused;
    }
    return out;
}

} // namespace fbcanvas
