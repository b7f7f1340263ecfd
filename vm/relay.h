// Carries the datagrams sent to a loopback UDP port into the guest without losing them on the way.
//
// QEMU's user-mode network reads a forwarded port through a host socket of the default size from
// its main loop; when that loop falls behind (a busy host, the emulated CPU drawing a burst) the
// socket overflows. Instead, the relay binds the port itself with a receive buffer as large as
// this process may have, and writes each datagram, as an Ethernet frame of IPv4/UDP to the
// guest's port 5005, into a stream socket that QEMU takes as the guest card's network
// (-netdev socket,fd=N). A stream does not drop: when the guest's ring is full QEMU stops
// reading it, the relay stops writing, and the datagrams wait in the large buffer.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace vm {

// The guest's side of the relay's network: its card's address and the address frames come from.
constexpr const char *guest_mac = "52:54:00:12:34:56";

class udp_relay {
  public:
    udp_relay() = default;
    udp_relay(const udp_relay &) = delete;
    udp_relay &operator=(const udp_relay &) = delete;
    ~udp_relay() { close(); }

    // Binds 127.0.0.1:port (0: a free one) and makes the stream socket pair.
    bool open(uint16_t port, std::string &error);
    uint16_t port() const { return port_; }
    // The end QEMU is given; the caller's copy is closed once QEMU has it (forget_qemu_end).
    int qemu_end() const { return qemu_end_; }
    void forget_qemu_end();
    // The receive buffer the kernel granted, in bytes (what getsockopt reports).
    int buffer_bytes() const { return buffer_; }

    void start();
    void close();

  private:
    void run();

    int udp_ = -1, link_ = -1, qemu_end_ = -1, wake_ = -1;
    uint16_t port_ = 0;
    int buffer_ = 0;
    std::thread thread_;
};

} // namespace vm
