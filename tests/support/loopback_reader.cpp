#include "loopback_reader.h"

#include <poll.h>

void loopback_reader::start(int fd, std::function<void(int fd)> read) {
    stop();
    stopping = false;
    thread = std::thread([this, fd, read = std::move(read)] {
        for (;;) {
            pollfd f{fd, POLLIN, 0};
            if (poll(&f, 1, 20) <= 0) {
                // A datagram may have come after that poll and before stop() was asked: it is read
                // first, so that whatever was sent before stop() is kept.
                if (stopping && poll(&f, 1, 0) <= 0) return;
                continue;
            }
            read(fd);
        }
    });
}

void loopback_reader::stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
}
