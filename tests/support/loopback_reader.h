// The one read loop of the tests' stand-ins for a canvas or a server: a thread that hands a
// socket to `read` whenever it has something queued, until stopped. Stopping reads whatever is
// still queued first, so that everything sent before it is kept.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class loopback_reader {
  public:
    loopback_reader() = default;
    ~loopback_reader() { stop(); }
    loopback_reader(const loopback_reader &) = delete;
    loopback_reader &operator=(const loopback_reader &) = delete;

    // Starts reading `fd`: `read(fd)` takes one receive each time the socket is readable.
    void start(int fd, std::function<void(int fd)> read);
    // Reads what is still queued, then ends the thread; start() may follow again.
    void stop();

  private:
    std::atomic<bool> stopping{false};
    std::thread thread;
};
