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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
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
        if (stopped || real_clock().interrupted()) return true;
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

// Two players over the one set of canvases: show()'s keeps its aim and what it last sent from
// frame to frame; paint() and fill() aim their own at each still.
struct canvas::state {
    library_clock clock;
    canvas_set set;
    udp_transport net;
    quiet_reporter report;
    player shows{set, net, clock, report, 2};
    player paints{set, net, clock, report, 0};
    std::optional<shown_place> shown;
    bool lone_refused = false; // the lone canvas has refused at least once

    state(const std::vector<wall_tile> &tiles, const std::string &wall_path)
        : set(make_canvas_set(tiles, wall_path, {}, clock)),
          net(take(connect_canvases(tiles, wall_path))) {}

    // A picture that lands nowhere visible is the caller's mistake: a usage error.
    static void aim(player &p, canvas_set &set, long x, long y, const frame_view &v, bool still) {
        set.settings.at_x = x, set.settings.at_y = y;
        if (outcome aimed = p.aim({v.width, v.height}, still ? &v : nullptr); !aimed)
            raise(bad_usage(aimed.failed().message));
    }

    // A refusal of the lone canvas, from the network's report of what went before or from this
    // send, is counted and thrown; the datagrams of the call still go out, so that every call
    // to a canvas that refuses throws, not every other one.
    void send(player &p, const frame_view &v, bool still) {
        outcome late = done{};
        if (!set.on_wall()) late = p.settle();
        clock.start();
        const timed_frame frame{v, p.progress().frame, clock.now()};
        result<frame_sent> sent = p.send(frame, still);
        outcome after = done{};
        if (sent && *sent == frame_sent::whole && !set.on_wall()) after = p.settle();
        std::optional<::error> failed;
        if (!sent)
            failed = sent.failed();
        else if (!after)
            failed = after.failed();
        else if (!late)
            failed = late.failed();
        if (failed && failed->kind == error_kind::refused) lone_refused = true;
        if (failed) raise(*failed);
        if (*sent == frame_sent::interrupted)
            throw fbcanvas::error(error::kind::interrupted, "the send was interrupted");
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

std::string number_text(double v) {
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

} // namespace

canvas::canvas() : canvas(host_from_environment()) {}

canvas::canvas(const std::string &host)
    : s(std::make_unique<state>(std::vector{lone_canvas(host, port_from_environment())}, "")) {}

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
    if (!(datagrams_per_second >= 1 && datagrams_per_second <= 1e7))
        raise(bad_usage("the rate is " + number_text(datagrams_per_second) +
                        " datagrams per second: it must be 1 to 1e7"));
    s->set.set_rate(datagrams_per_second);
}

void canvas::set_interrupt_check(std::function<bool()> check) {
    s->clock.check = std::move(check);
}

void canvas::set_refresh(double seconds) {
    if (!(seconds >= 0 && seconds <= 1e6))
        raise(bad_usage("the refresh is " + number_text(seconds) +
                        " seconds: it must be 0 (never) to 1e6"));
    s->shows.refresh_every(seconds);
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
    const rgba_image filled = solid_image(width, height, c.r, c.g, c.b, c.a);
    s->paint({width, height, 4, filled.rgba.data()}, x, y);
}

void canvas::flush() {
    if (outcome settled = s->shows.settle(); !settled) {
        if (settled.failed().kind == error_kind::refused) s->lone_refused = true;
        raise(settled.failed());
    }
}

sent_summary canvas::summary() const {
    const send_totals all = s->set.totals();
    sent_summary out{all.pixels, all.datagrams, all.bytes, all.bytes_by_type, 0};
    for (const auto &c : s->set.canvases)
        out.refused += c->refused;
    out.refused += s->lone_refused;
    return out;
}

} // namespace fbcanvas
