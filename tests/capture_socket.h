// A UDP socket on loopback that stands in for a canvas: it keeps every datagram it receives, in
// order, with the time it was read.
#pragma once

#include "local_ports.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class capture_socket {
  public:
    using bytes = std::vector<uint8_t>;

    capture_socket() {
        loopback_socket s = bind_loopback(AF_INET, SOCK_DGRAM, 8 << 20);
        sock_ = s.fd;
        port_ = std::to_string(s.port);
        reader_ = std::thread([this] { read_all(); });
    }
    ~capture_socket() {
        stop();
        close(sock_);
    }
    capture_socket(const capture_socket &) = delete;
    capture_socket &operator=(const capture_socket &) = delete;

    const std::string &port() const { return port_; }

    // Stops reading after whatever is still queued; the datagrams are final from then on.
    void stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    const std::vector<bytes> &datagrams() const { return datagrams_; }
    const std::vector<std::chrono::steady_clock::time_point> &arrivals() const { return arrivals_; }

  private:
    void read_all() {
        uint8_t buffer[65536];
        for (;;) {
            pollfd f{sock_, POLLIN, 0};
            if (poll(&f, 1, 20) <= 0) {
                // A datagram may have come after that poll and before stop() was asked: it is read
                // first, so that whatever was sent before stop() is kept.
                if (stop_ && poll(&f, 1, 0) <= 0) return;
                continue;
            }
            ssize_t n = recv(sock_, buffer, sizeof buffer, 0);
            if (n < 0) continue;
            datagrams_.emplace_back(buffer, buffer + n);
            arrivals_.push_back(std::chrono::steady_clock::now());
        }
    }

    int sock_ = -1;
    std::string port_;
    std::atomic<bool> stop_{false};
    std::vector<bytes> datagrams_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    std::thread reader_;
};
