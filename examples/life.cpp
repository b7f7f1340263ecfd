// Conway's Game of Life on an fbcanvas canvas, through the installed libfbcanvas:
//
//   g++ -std=c++17 -O2 life.cpp $(pkg-config --cflags --libs fbcanvas) -o life   (or: make)
//   ./life 127.0.0.1 [GENERATIONS]
//
// Each generation is one show(): only the cells that were born or died go out.
#include <fbcanvas/canvas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

// The picture sent is therefore 640 by 480 pixels.
constexpr unsigned columns = 160, rows = 120, cell = 4; // pixels per cell side

using grid = std::vector<uint8_t>;

// Builds the next generation in a grid of its own, so every neighbour count reads the old
// generation only.
grid step(const grid &g) {
    grid next(g.size());
    for (unsigned y = 0; y < rows; ++y)
        for (unsigned x = 0; x < columns; ++x) {
            unsigned n = 0;
            // Adding rows and columns before the offset keeps the edges joined: at y = 0 and dy =
            // -1, (0 + 120 - 1) % 120 gives row 119.
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (dx || dy)
                        n += g[((y + rows + dy) % rows) * columns + (x + columns + dx) % columns];
            const bool alive = g[y * columns + x];
            // Three neighbours give life whatever the cell was; two only keep a living cell alive.
            next[y * columns + x] = n == 3 || (alive && n == 2);
        }
    return next;
}

void draw(const grid &g, std::vector<uint8_t> &rgb) {
    const unsigned width = columns * cell;
    for (unsigned y = 0; y < rows * cell; ++y)
        for (unsigned x = 0; x < width; ++x) {
            // Integer division maps a 4 x 4 block of pixels to one cell: x from 8 to 11 reads
            // column 2.
            const bool alive = g[(y / cell) * columns + x / cell];
            uint8_t *p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = alive ? 0xE0 : 0, p[1] = alive ? 0xE0 : 0x20, p[2] = alive ? 0x40 : 0x40;
        }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: life HOST [GENERATIONS]\n");
        return 2;
    }
    // 0 means no end. Text that is not a number also gives 0.
    const long generations = argc == 3 ? std::atol(argv[2]) : 0;
    try {
        fbcanvas::canvas canvas(argv[1]);
        std::mt19937 random(std::random_device{}());
        grid g(columns * rows);
        for (auto &c : g)
            c = random() % 4 == 0;
        std::vector<uint8_t> rgb(size_t(columns) * cell * rows * cell * 3);
        // The picture points into rgb, so rgb must not be resized from here on; draw() rewrites
        // the same bytes for each frame.
        const fbcanvas::picture picture{columns * cell, rows * cell, 0, fbcanvas::layout::rgb,
                                        rgb.data()};
        for (long i = 0; generations == 0 || i < generations; ++i) {
            draw(g, rgb);
            canvas.show(picture);
            g = step(g);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Collects a refusal that arrived after the last frame, before the totals are printed.
        canvas.flush();
        const fbcanvas::sent_summary s = canvas.summary();
        std::printf("%zu datagrams, %zu bytes\n", s.datagrams, s.bytes);
    } catch (const fbcanvas::error &e) {
        std::fprintf(stderr, "life: %s\n", e.what());
        return 1;
    }
    return 0;
}
