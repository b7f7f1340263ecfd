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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace fbcanvas {

namespace {

// The kind crosses by number, so the internal and the public enum must give the same kinds the
// same values.
[[noreturn]] void raise(const ::error &e) {
    throw fbcanvas::error(error::kind(int(e.kind)), e.message);
}

// Turns a failure value into an exception at the library's edge. The value is moved out of the
// result, which is spent afterwards.
template <class T> T take(result<T> r) {
    if (!r) raise(r.failed());
    return std::move(*r);
}

// How far a place reaches: a picture as wide as a side may start left of the screen and still
// show, and the farthest tile of a wall lies at 65535 with a width of 65535.
constexpr long min_place = -limits::max_side;
constexpr long max_place = 2 * max_wall_value;

void check_place(long x, long y) {
    if (x < min_place || x > max_place || y < min_place || y > max_place)
        raise(bad_usage("the place is (" + std::to_string(x) + ", " + std::to_string(y) +
                        "): x and y are each " + std::to_string(min_place) + " to " +
                        std::to_string(max_place)));
}

// Width times height without overflow: both are at most max_side first.
bool within_area(unsigned long width, unsigned long height) {
    return width <= limits::max_side && height <= limits::max_side &&
           width * height <= limits::max_area;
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
    if (!within_area(p.width, p.height))
        bad("the picture is " + std::to_string(p.width) + "x" + std::to_string(p.height) +
            ", more than " + std::to_string(limits::max_area) + " pixels");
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
    // Entry t of both vectors belongs to canvases[t] of the set.
    std::vector<tile_window> windows;
    std::vector<std::unique_ptr<frame_encoder>> encoders;
};

// Being an exchange, a second call with the same `a` undoes the first. Resizing a new aim_state
// fills it with blank windows and null encoders, so the first swap leaves the set unaimed and
// keeps the old aim in `a`.
void swap_aim(canvas_set &set, aim_state &a) {
    a.windows.resize(set.canvases.size());
    a.encoders.resize(set.canvases.size());
    for (size_t t = 0; t < set.canvases.size(); ++t) {
        std::swap(set.canvases[t]->window, a.windows[t]);
        std::swap(set.canvases[t]->encoder, a.encoders[t]);
    }
}

// The real clock, stopped by the caller's interrupt check as well as by an interrupt, which it
// asks at most every 10 ms.
class library_clock : public pipeline_clock {
  public:
    std::function<bool()> check;

    clock_type::time_point now() const override { return clock_type::now(); }
    void sleep_until(clock_type::time_point when) override {
        while (!interrupted() && clock_type::now() < when)
            std::this_thread::sleep_for(
                std::min<clock_type::duration>(when - clock_type::now(), step));
    }
    bool interrupted() const override {
        if (stopped || ::interrupted) return true;
        if (!check) return false;
        const auto t = clock_type::now();
        if (t - last_asked < step) return false;
        last_asked = t;
        stopped = check();
        return stopped;
    }
    // A new call: not stopped, and the check asked at its first chance.
    void start() {
        stopped = false;
        last_asked = {};
    }

  private:
    static constexpr auto step = std::chrono::milliseconds(10);
    mutable bool stopped = false;
    mutable clock_type::time_point last_asked{};
};

// Where show() was last aimed.
struct shown_place {
    unsigned width = 0, height = 0;
    long x = 0, y = 0;
    bool operator==(const shown_place &) const = default;
};

} // namespace

struct canvas::state {
    library_clock clock;
    canvas_set set;
    udp_transport net;
    quiet_reporter report;
    play_progress progress;
    std::optional<shown_place> shown;
    refresh_schedule refresh{2};
    double refresh_seconds = 2;
    clock_type::time_point first_shown;
    std::vector<uint8_t> fill_pixels;
    bool lone_refused = false; // the lone canvas has refused at least once

    state(const std::vector<wall_tile> &tiles, const std::string &wall_path)
        : set(make_canvas_set(tiles, wall_path, {}, clock)),
          net(take(connect_canvases(tiles, wall_path))) {}

    // A refusal of the lone canvas, from the network's report of what went before or from this
    // send, is counted and thrown; the datagrams of the call still go out, so that every call
    // to a canvas that refuses throws, not every other one.
    void send() {
        std::optional<::error> late, failed;
        if (!set.on_wall()) settle(set, net, report, late);
        clock.start();
        const bool whole = send_frame(set, net, clock, report, progress, failed);
        if (!failed && whole && !set.on_wall()) settle(set, net, report, failed);
        if (!failed) failed = late;
        if (failed && failed->kind == error_kind::refused) lone_refused = true;
        if (failed) raise(*failed);
        if (!whole) throw fbcanvas::error(error::kind::interrupted, "the send was interrupted");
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
            // Without this swap a failed still would leave its own windows and encoders in the
            // set, and the next show() at an unchanged place would go on with them without aiming
            // again.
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
            // Forgotten before aiming: if aim_at throws, the next show() with the same place must
            // aim again and not take the unfinished aim for a good one.
            shown.reset();
            aim_at(x, y, {v.width, v.height}, nullptr);
            shown = place;
            refresh = refresh_schedule(refresh_seconds);
            first_shown = now;
            // A new aim has no earlier frame to build on, so everything is sent.
            whole = true;
        } else {
            // Same size and position: the encoder may send changes alone, unless the schedule asks
            // for a whole frame at this time.
            whole = refresh.whole(seconds_between(first_shown, now));
        }
        encode_frame(set, v, whole);
        send();
    }
};

canvas::canvas(std::unique_ptr<state> s) : s(std::move(s)) {}

namespace {

// FBCANVAS_HOST or FBCANVAS_PORT where set and not empty, else `fallback`.
std::string from_environment(const char *variable, const std::string &fallback) {
    const char *value = getenv(variable);
    return value && *value ? value : fallback;
}

std::string host_from_environment() {
    std::string host = from_environment("FBCANVAS_HOST", "localhost");
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

std::string port_from_environment() {
    const std::string port = from_environment("FBCANVAS_PORT", "5005");
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || errno || n < 1 || n > 65535 || port[0] == '-' || port[0] == '+' ||
        port[0] == ' ')
        raise(bad_usage("FBCANVAS_PORT wants a number from 1 to 65535, not '" + port + "'"));
    return std::to_string(n);
}

} // namespace

canvas::canvas() : canvas(host_from_environment()) {}

canvas::canvas(const std::string &host)
    : s(std::make_unique<state>(std::vector{lone_canvas(host, port_from_environment())}, "")) {}

// A lone screen is a set of one tile with an empty wall path, so both constructors share the same
// pipeline.
canvas::canvas(const std::string &host, uint16_t port)
    : s(std::make_unique<state>(std::vector{lone_canvas(host, std::to_string(port))}, "")) {}

canvas canvas::wall(const std::string &wall_file) {
    const std::vector<wall_tile> tiles = take(load_wall(wall_file));
    return canvas(std::make_unique<state>(tiles, wall_file));
}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete
// `state`.
canvas::canvas(canvas &&) noexcept = default;
canvas &canvas::operator=(canvas &&) noexcept = default;
canvas::~canvas() = default;

namespace {

std::string number_text(double v) {
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

} // namespace

void canvas::set_rate(double datagrams_per_second) {
    if (!(datagrams_per_second >= 1 && datagrams_per_second <= 1e7))
        raise(bad_usage("the rate is " + number_text(datagrams_per_second) +
                        " datagrams per second: it must be 1 to 1e7"));
    s->set.settings.rate = datagrams_per_second;
    for (auto &c : s->set.canvases)
        c->pace = pacer(datagrams_per_second, s->set.settings.burst, s->clock);
}

void canvas::set_interrupt_check(std::function<bool()> check) {
    s->clock.check = std::move(check);
}

void canvas::set_refresh(double seconds) {
    if (!(seconds >= 0 && seconds <= 1e6))
        raise(bad_usage("the refresh is " + number_text(seconds) +
                        " seconds: it must be 0 (never) to 1e6"));
    s->refresh_seconds = seconds;
    s->refresh = refresh_schedule(seconds);
    s->first_shown = real_clock().now();
}

void canvas::paint(const picture &p, long x, long y) {
    const frame_view v = view_of(p);
    check_place(x, y);
    s->paint(v, x, y);
}

void canvas::show(const picture &p, long x, long y) {
    const frame_view v = view_of(p);
    check_place(x, y);
    s->show(v, x, y);
}

void canvas::fill(long x, long y, unsigned width, unsigned height, colour c) {
    if (width == 0 || height == 0 || !within_area(width, height))
        raise(bad_usage("a fill wants a size of at least 1x1, at most " +
                        std::to_string(limits::max_side) + " on a side and " +
                        std::to_string(limits::max_area) + " pixels, not " + std::to_string(width) +
                        "x" + std::to_string(height)));
    check_place(x, y);
    std::vector<uint8_t> &pixels = s->fill_pixels;
    pixels.resize(size_t(width) * height * 4);
    for (size_t i = 0; i < pixels.size(); i += 4)
        pixels[i] = c.r, pixels[i + 1] = c.g, pixels[i + 2] = c.b, pixels[i + 3] = c.a;
    s->paint({width, height, 4, pixels.data(), 0, nullptr}, x, y);
}

void canvas::flush() {
    std::optional<::error> failed;
    if (!settle(s->set, s->net, s->report, failed) && failed) {
        if (failed->kind == error_kind::refused) s->lone_refused = true;
        raise(*failed);
    }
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
    out.refused += s->lone_refused;
    return out;
}

} // namespace fbcanvas
