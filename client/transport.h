// How datagrams leave fbcanvas-send: the connected UDP socket, the pacing, and interrupts.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

using clock_type = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM once catch_interrupts() has run.
extern volatile sig_atomic_t interrupted;
void catch_interrupts();

struct connection {
    int sock = -1;
    std::string host, port; // as given, for messages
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

// Keeps the sender at most `burst` datagrams ahead of one per `period` since `start`.
struct pacer {
    clock_type::time_point start;
    std::chrono::duration<double> period;
    size_t burst = 16; // datagrams sent back to back; well under what a default buffer holds

    explicit pacer(double rate) : start(clock_type::now()), period(1.0 / rate) {}

    // Waits until `sent` datagrams are due, in short steps so that an interrupt is seen at once
    // even at a low rate.
    void wait(size_t sent) const;
};
