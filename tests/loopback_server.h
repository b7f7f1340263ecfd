// The server's receive loop on its own thread, drawing into a memory framebuffer on loopback:
// what a sender's datagrams leave on a screen.
#pragma once

#include "datagram.h"
#include "local_ports.h"
#include "loopback_reader.h"
#include "memory_screen.h"
#include "receive_once.h"
#include "until_exact.h"

#include <atomic>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

struct loopback_server {
    memory_screen screen;
    std::mutex drawing;
    std::atomic<size_t> received{0}; // datagrams drawn
    int sock = -1;
    uint16_t port = 0;
    loopback_reader reader;

    explicit loopback_server(unsigned width = 320, unsigned height = 240)
        : screen(width, height, 32) {
        loopback_socket s = bind_loopback(AF_INET, SOCK_DGRAM, 8 << 20);
        sock = s.fd;
        port = s.port;
        reader.start(sock, [this](int fd) {
            std::lock_guard held(drawing);
            receive_and_draw(fd);
            ++received;
        });
    }
    ~loopback_server() {
        reader.stop();
        close(sock);
    }

    // The screen as RGB, copied while nothing draws.
    std::vector<uint8_t> rgb() {
        std::lock_guard held(drawing);
        std::vector<uint8_t> out;
        for (unsigned y = 0; y < screen.height; ++y)
            for (unsigned x = 0; x < screen.width; ++x) {
                auto bgr = screen.bgr(x, y);
                out.insert(out.end(), {bgr[2], bgr[1], bgr[0]});
            }
        return out;
    }

    // The screen against a picture of w x h pixels (`channels` bytes each, red first) at
    // (left, top), with black around it.
    comparison compare_with(const uint8_t *picture, unsigned channels, unsigned left, unsigned top,
                            unsigned w, unsigned h) {
        const std::vector<uint8_t> shown = rgb();
        return compare({screen.width, screen.height, shown.data()},
                       [&](unsigned x, unsigned y) -> std::array<uint8_t, 3> {
                           if (x < left || y < top || x >= left + w || y >= top + h)
                               return {0, 0, 0};
                           const uint8_t *p =
                               picture + (size_t(y - top) * w + (x - left)) * channels;
                           return {p[0], p[1], p[2]};
                       });
    }
};
