// How datagrams leave the sender: connected UDP sockets, one per canvas, and batched sends
// (several datagrams per system call, batched_send.h) with their fall-back to one at a time.
#pragma once

#include "error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct connection {
    int sock = -1;
    std::string host, port; // as given, for messages
    bool segmenting = true; // until the kernel refuses a batched send (batched_send.h)
};

// Resolves HOST and connects a UDP socket to the first address that takes it. A name that does
// not resolve is an error of kind `unresolved`; one that resolves but cannot be reached, or a
// socket that cannot be made, an error of kind `failure`.
result<connection> connect_udp(const std::string &host, const std::string &port);
void close_connection(connection &c);

enum class send_status { sent, interrupted, refused, failed };

struct send_report {
    size_t sent = 0; // datagrams, from the front of the run
    send_status status = send_status::sent;
    std::string reason; // for `failed`
};

// Where the scheduler hands each canvas's datagrams: a real network, or a test's fake.
class transport {
  public:
    virtual ~transport() = default;
    // Sends the datagrams of `run`, in order, to canvas `canvas`, waiting out a full socket
    // buffer. All are sent unless an interrupt came first, the canvas refused them (an ICMP port
    // unreachable for an earlier datagram) or the network failed.
    virtual send_report send(size_t canvas, std::span<const std::vector<uint8_t>> run) = 0;
    // What the network reported for canvas `canvas` after its last send (a refusal that came
    // back late), cleared by asking; `sent` when nothing.
    virtual send_report pending(size_t) { return {}; }
};

// The sockets of every canvas, in the order of their canvases; it closes them.
class udp_transport : public transport {
  public:
    explicit udp_transport(std::vector<connection> links) : links(std::move(links)) {}
    ~udp_transport() override;
    udp_transport(const udp_transport &) = delete;
    udp_transport &operator=(const udp_transport &) = delete;

    send_report send(size_t canvas, std::span<const std::vector<uint8_t>> run) override;
    send_report pending(size_t canvas) override;

    // What has gone out: system calls that sent, and datagrams they carried.
    size_t send_calls = 0, datagrams = 0;

  private:
    std::vector<connection> links;
};
