// Conway's Game of Life on an fbcanvas canvas, through the installed libfbcanvas:
//
//   g++ -std=c++17 -O2 life.cpp $(pkg-config --cflags --libs fbcanvas) -o life   (or: make)
//   ./life [--host HOST] [--port PORT] [GENERATIONS]
//
// HOST and PORT default to $FBCANVAS_HOST and $FBCANVAS_PORT, else 127.0.0.1 and 5005. From a
// build tree, `. build/env` first makes pkg-config find this tree's library.
//
// Each generation is one show(): only the cells that were born or died go out.
#include <fbcanvas/canvas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The picture is therefore 640 by 480 pixels.
constexpr unsigned columns = 160, rows = 120, cell = 4; // pixels per cell side

using grid = std::vector<uint8_t>;

// The result goes into a new grid, because the neighbour counts must read the old generation until
// the last cell is done. Cells must hold 0 or 1, as their sum is the count.
grid step(const grid &g) {
    grid next(g.size());
    for (unsigned y = 0; y < rows; ++y)
        for (unsigned x = 0; x < columns; ++x) {
            unsigned n = 0;
            // The edges wrap round, so the grid is a torus. Adding `rows` and `columns` before the
            // modulo keeps the unsigned sum from passing below zero: at y = 0, dy = -1 gives (0 +
            // 120 - 1) % 120 = 119.
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (dx || dy)
                        n += g[((y + rows + dy) % rows) * columns + (x + columns + dx) % columns];
            const bool alive = g[y * columns + x];
            next[y * columns + x] = n == 3 || (alive && n == 2);
        }
    return next;
}

// `rgb` must already hold 640 * 480 * 3 = 921600 bytes, since nothing here resizes it.
void draw(const grid &g, std::vector<uint8_t> &rgb) {
    const unsigned width = columns * cell;
    for (unsigned y = 0; y < rows * cell; ++y)
        for (unsigned x = 0; x < width; ++x) {
            // Integer division repeats each cell over a 4 by 4 block: pixels 4 to 7 of a line all
            // show column 1.
            const bool alive = g[(y / cell) * columns + x / cell];
            uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = alive ? 0xE0 : 0, p[1] = alive ? 0xE0 : 0x20, p[2] = alive ? 0x40 : 0x40;
        }
}

const char *usage_text = "usage: life [--host HOST] [--port PORT] [GENERATIONS]\n";

// A number from `low` to `high`, or -1.
long number(const char *text, long low, long high) {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // strtol would accept leading blanks, a sign or an empty string; the test of the first
    // character turns these away, and the test of `*end` rejects trailing text such as "50x".
    const bool digits = *text >= '0' && *text <= '9' && *end == '\0';
    return digits && value >= low && value <= high ? value : -1;
}

int mistake(const std::string &message) {
    std::fprintf(stderr, "life: %s\n%s", message.c_str(), usage_text);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    const char *env_host = std::getenv("FBCANVAS_HOST"), *env_port = std::getenv("FBCANVAS_PORT");
    std::string host = env_host && *env_host ? env_host : "127.0.0.1";
    long port = 5005, generations = 0;
    // An unset or empty variable leaves 5005 in place. A bad one stops the program even if --port
    // follows.
    if (env_port && *env_port && (port = number(env_port, 1, 65535)) < 0)
        return mistake(std::string("FBCANVAS_PORT wants a number from 1 to 65535, not '") +
                       env_port + "'");
    bool counted = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // This check comes first so that the `++i` below always finds a value.
        if ((arg == "--host" || arg == "--port") && i + 1 >= argc)
            return mistake(arg + " wants a value");
        if (arg == "--host") {
            host = argv[++i];
        } else if (arg == "--port") {
            if ((port = number(argv[++i], 1, 65535)) < 0)
                return mistake(std::string("--port wants a number from 1 to 65535, not '") +
                               argv[i] + "'");
        } else if (arg == "-h" || arg == "--help") {
            std::printf("%sHOST and PORT default to $FBCANVAS_HOST and $FBCANVAS_PORT, else "
                        "127.0.0.1 and 5005; GENERATIONS to 0, for ever\n",
                        usage_text);
            return 0;
        } else if (!counted && (generations = number(argv[i], 0, 1L << 40)) >= 0) {
            counted = true;
        } else {
            return mistake("unexpected argument '" + arg + "'");
        }
    }
    try {
        fbcanvas::canvas canvas(host, uint16_t(port));
        std::mt19937 random(std::random_device{}());
        grid g(columns * rows);
        // About one cell in four starts alive.
        for (auto &c : g)
            c = random() % 4 == 0;
        std::vector<uint8_t> rgb(size_t(columns) * cell * rows * cell * 3);
        // The picture points into `rgb`, so each draw() changes what the next show() sends, and
        // the vector must keep its size.
        const fbcanvas::picture picture{columns * cell, rows * cell, 0, fbcanvas::layout::rgb,
                                        rgb.data()};
        // Showing comes before stepping, so the random start is the first generation seen: a count
        // of 3 shows it and two steps.
        for (long i = 0; generations == 0 || i < generations; ++i) {
            draw(g, rgb);
            canvas.show(picture);
            g = step(g);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Reached only with a nonzero count, as 0 loops until the program is stopped or an error
        // is thrown.
        canvas.flush();
        const fbcanvas::sent_summary s = canvas.summary();
        std::printf("%zu datagrams, %zu bytes\n", s.datagrams, s.bytes);
    } catch (const fbcanvas::error &e) {
        std::fprintf(stderr, "life: %s\n", e.what());
        return 1;
    }
    return 0;
}
