// How datagrams leave fbcanvas-send: the connected UDP socket, the pacing, and interrupts.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

using clock_type = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM once catch_interrupts() has run.
extern volatile sig_atomic_t interrupted;
void catch_interrupts();

struct connection {
    int sock = -1;
    std::string host, port; // as given, for messages
    bool segmenting = true; // until the kernel refuses a batched send (batched_send.h)
};

// Resolves HOST and connects a UDP socket to the first address that takes it; exits 1 when none
// does.
connection open_connection(const std::string &host, const std::string &port);

// The same without exiting: on failure the connection's socket is -1, `error` says why, and the
// result tells which step failed.
enum class connect_result { connected, unresolved, unreachable };
connect_result try_connection(const std::string &host, const std::string &port, connection &c,
                              std::string &error);
void close_connection(connection &c);

// Sends one datagram, waiting out a full socket buffer. False when an interrupt came before it
// could be sent; exits 1 when the network refuses it.
bool send_datagram(connection &c, std::span<const uint8_t> datagram);

// The same, but a refusal (an ICMP port unreachable for an earlier datagram) is returned rather
// than ending the program; other network errors still exit 1.
enum class send_result { sent, interrupted, refused };
send_result try_send_datagram(connection &c, std::span<const uint8_t> datagram);

// Sends the datagrams of `ds` in order, several per send where the kernel takes them
// (batched_send.h), waiting out a full socket buffer. Returns how many were sent: fewer only when
// an interrupt came first; exits 1 when the network refuses them.
size_t send_datagrams(connection &c, std::span<const std::vector<uint8_t>> ds);

// Never more than `rate` datagrams a second over any stretch of time, however short: a bucket of
// `burst` datagrams that refills at `rate`. Idle time fills it only up to `burst`, so a pause
// between frames does not bank credit for a burst that would overflow a server's socket buffer.
// In any window of T seconds at most burst + rate * T datagrams are admitted.
class pacer {
  public:
    static constexpr double default_burst = 32;
    explicit pacer(double rate, double burst = default_burst)
        : rate(rate), burst(burst), tokens(burst), last(clock_type::now()) {}

    // Admits one datagram wanted at `now`: returns when it may go, never before `now`, and
    // counts it as sent then.
    clock_type::time_point admit(clock_type::time_point now);

    // Admits one datagram now and waits until it may go, in short steps so that an interrupt is
    // seen at once even at a low rate. False when interrupted.
    bool wait();

    // Admits up to `most` datagrams: waits for the first as wait() does, then takes as many more
    // as the bucket holds at once. Returns how many, 0 when interrupted.
    size_t wait_for_some(size_t most);

  private:
    double rate, burst, tokens;
    clock_type::time_point last;
};

// Sends the datagrams of `ds` in order as `pace` admits them, what it admits at once in one
// batched send, and calls `sent` after each send with the datagrams it carried. Returns how many
// were sent: fewer only when an interrupt came first.
size_t send_paced(connection &c, pacer &pace, std::span<const std::vector<uint8_t>> ds,
                  const std::function<void(std::span<const std::vector<uint8_t>>)> &sent);
