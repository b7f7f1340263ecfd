// A UDP socket on loopback that stands in for a canvas: it keeps every datagram it receives, in
// order, with the time it was read.
#pragma once

#include "local_ports.h"
#include "loopback_reader.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

class capture_socket {
  public:
    using bytes = std::vector<uint8_t>;

    capture_socket() {
        loopback_socket s = bind_loopback(AF_INET, SOCK_DGRAM, 8 << 20);
        sock_ = s.fd;
        port_ = std::to_string(s.port);
        reader_.start(sock_, [this](int fd) { read_one(fd); });
    }
    ~capture_socket() {
        stop();
        close(sock_);
    }
    capture_socket(const capture_socket &) = delete;
    capture_socket &operator=(const capture_socket &) = delete;

    const std::string &port() const { return port_; }

    // Stops reading after whatever is still queued; the datagrams are final from then on.
    void stop() { reader_.stop(); }
    const std::vector<bytes> &datagrams() const { return datagrams_; }
    const std::vector<std::chrono::steady_clock::time_point> &arrivals() const { return arrivals_; }

  private:
    void read_one(int fd) {
        uint8_t buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return;
        datagrams_.emplace_back(buffer, buffer + n);
        arrivals_.push_back(std::chrono::steady_clock::now());
    }

    int sock_ = -1;
    std::string port_;
    std::vector<bytes> datagrams_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    loopback_reader reader_; // last: it stops before the vectors go
};
