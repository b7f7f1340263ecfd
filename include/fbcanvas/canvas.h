// libfbcanvas: paint an fbcanvas server (or a wall of them) from your own program.
//
//   #include <fbcanvas/canvas.h>
//   fbcanvas::canvas c("console");                 // host, port 5005; resolves and connects
//   fbcanvas::picture p{w, h, w * 4, fbcanvas::layout::rgba, pixels};
//   c.paint(p, 10, 20);                            // exact, each pixel in its cheapest record
//   c.show(p);                                     // a frame: only what changed since the last
//   c.fill(0, 0, 64, 64, {255, 0, 0});
//   c.flush();
//
// Everything is sent before paint, show and fill return (paced at the canvas's rate), so flush()
// only collects a refusal that the network reported after the last datagram. Errors throw
// fbcanvas::error with the message fbcanvas-send would print; the library never exits and never
// installs a signal handler. A canvas is used by one thread at a time.
//
// Every place, size and rate is checked before anything is sent: places (x, y) from -65536 to
// 131070 (as far as a wall reaches), pictures and fills of at most 65536 on a side and 2^25
// pixels, rates from 1 to 1e7 datagrams per second, refreshes from 0 to 1e6 seconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace fbcanvas {

// How a picture's pixels lie in memory: red, green, blue (opaque) or red, green, blue, alpha.
enum class layout { rgb, rgba };

// A picture in the caller's memory, rows top to bottom, `stride_bytes` apart (0: packed). It is
// read during the call only.
struct picture {
    unsigned width = 0, height = 0;
    size_t stride_bytes = 0;
    fbcanvas::layout layout = fbcanvas::layout::rgba;
    const uint8_t *data = nullptr;
};

struct colour {
    uint8_t r = 0, g = 0, b = 0, a = 255;
};

// What went wrong; what() is the message.
class error : public std::runtime_error {
  public:
    enum class kind {
        usage,       // the request itself is wrong: a bad picture, rate or wall file
        failure,     // it could not be carried out: a host, a socket, the network
        unresolved,  // a host name that does not resolve
        refused,     // the canvas refused the datagrams (nothing listens at its port)
        interrupted, // the interrupt check (set_interrupt_check) stopped the send
    };
    error(kind k, const std::string &message) : std::runtime_error(message), what_kind(k) {}
    kind reason() const { return what_kind; }

  private:
    kind what_kind;
};

// What has gone out since the canvas was made, to all its screens.
struct sent_summary {
    size_t pixels = 0, datagrams = 0, bytes = 0;
    std::array<size_t, 6> bytes_by_type{}; // by record type 0 to 5
    // Screens that refused the datagrams: a wall's, left out from then on, or the lone canvas,
    // which is still sent to (each call that meets its refusal throws).
    size_t refused = 0;
};

class canvas {
  public:
    // The canvas at HOST, UDP port PORT: resolved and connected here. Where no host or port is
    // given, FBCANVAS_HOST and FBCANVAS_PORT name them (as for fbcanvas-send), else localhost
    // and 5005; an empty variable counts as unset.
    canvas();
    explicit canvas(const std::string &host);
    canvas(const std::string &host, uint16_t port);
    // The whole wall of a wall file ("HOST PORT X Y W H" lines) as one canvas.
    static canvas wall(const std::string &wall_file);

    canvas(canvas &&) noexcept;
    canvas &operator=(canvas &&) noexcept;
    ~canvas();

    // Datagrams per second to each screen (default 20000), as fbcanvas-send --rate.
    void set_rate(double datagrams_per_second);
    // Seconds between frames of show() sent whole, so that lost datagrams heal (default 2; 0
    // never).
    void set_refresh(double seconds);
    // Called between the batches of a send and while it waits for its pace (every 10 ms or so),
    // on the sending thread: when it returns true the send stops and the call throws
    // error(kind::interrupted). For a program's own signal handling; empty: none.
    void set_interrupt_check(std::function<bool()> check);

    // Paints `p` with its top left pixel at (x, y): every pixel exactly, each in its cheapest
    // record; fully transparent pixels are skipped.
    void paint(const picture &p, long x = 0, long y = 0);

    // Shows `p` at (x, y) as a frame of a moving picture: only the pixels that changed since the
    // last show() are sent; the whole frame at the first show, when the size or place changes,
    // and again every refresh seconds. paint() and fill() between frames do not change what
    // show() compares with.
    void show(const picture &p, long x = 0, long y = 0);

    // Fills the rectangle with one colour (blended by the server where alpha is below 255).
    void fill(long x, long y, unsigned width, unsigned height, colour c);

    // Returns once everything handed over has been sent (sends are synchronous), and throws if
    // the canvas has refused the datagrams since.
    void flush();

    sent_summary summary() const;

  private:
    struct state;
    explicit canvas(std::unique_ptr<state> s);
    std::unique_ptr<state> s;
};

} // namespace fbcanvas
