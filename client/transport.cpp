/*
 * Connects UDP sockets, sends datagrams on them and limits the rate with a token bucket.
 * send_paced joins the parts: the pacer says how many datagrams may go, send_datagrams passes them
 * to batched::send_run, and the callback sees what went out. The signal handler sets
 * `interrupted`, which the send and wait loops read and nothing here clears.
 */
#include "transport.h"

#include "batched_send.h"
#include "fail.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

volatile sig_atomic_t interrupted = 0;

// Does no more than set a flag, because very little may be done inside a signal handler.
static void on_interrupt(int) {
    interrupted = 1;
}

void catch_interrupts() {
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
}

connection open_connection(const std::string &host, const std::string &port) {
    connection c;
    std::string error;
    if (try_connection(host, port, c, error) != connect_result::connected) fail(error);
    return c;
}

connect_result try_connection(const std::string &host, const std::string &port, connection &c,
                              std::string &error) {
    // The -1 marks the connection as not open if resolving fails, and the address loop below runs
    // only while it holds.
    c = {-1, host, port};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return connect_result::unresolved;
    }
    std::string reason;
    // Stops at the first address that connects; one that fails is closed and reset to -1 so that
    // the next is tried. Connecting a UDP socket only fixes its peer and sends nothing, so success
    // does not show that a server is listening.
    for (addrinfo *a = found; a && c.sock < 0; a = a->ai_next) {
        c.sock = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (c.sock >= 0 && connect(c.sock, a->ai_addr, a->ai_addrlen) != 0) {
            // Taken before close, which may change errno.
            reason = strerror(errno);
            close(c.sock);
            c.sock = -1;
        }
    }
    freeaddrinfo(found);
    if (c.sock >= 0) return connect_result::connected;
    error = "cannot reach " + host + " port " + port + ": " + reason;
    return connect_result::unreachable;
}

void close_connection(connection &c) {
    if (c.sock >= 0) close(c.sock);
    // Makes a second call do nothing, where closing the old number again could hit a descriptor
    // opened since.
    c.sock = -1;
}

bool send_datagram(connection &c, std::span<const uint8_t> d) {
    send_result r = try_send_datagram(c, d);
    if (r == send_result::refused)
        fail(c.host + " port " + c.port + " refused the datagrams: is fbcanvas running there?");
    return r == send_result::sent;
}

send_result try_send_datagram(connection &c, std::span<const uint8_t> d) {
    for (;;) {
        if (send(c.sock, d.data(), d.size(), 0) == ssize_t(d.size())) return send_result::sent;
        // A signal that did not set the flag is no reason to stop, so the next line retries the
        // same datagram.
        if (errno == EINTR && interrupted) return send_result::interrupted;
        if (errno == EINTR) continue;
        if (errno == ENOBUFS || errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        if (errno == ECONNREFUSED) return send_result::refused;
        fail(std::string("send: ") + strerror(errno));
    }
}

size_t send_datagrams(connection &c, std::span<const std::vector<uint8_t>> ds) {
    size_t sent = 0;
    while (sent < ds.size()) {
        // One call may take only the front of what is left, so the loop moves on by `n`.
        // `c.segmenting` goes by reference, which lets a kernel refusal last for later calls on
        // this connection.
        ssize_t n = batched::send_run(c.sock, ds.subspan(sent), ds.size() - sent, c.segmenting);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (errno == EINTR && interrupted) break;
        if (errno == EINTR) continue;
        if (errno == ENOBUFS || errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        if (errno == ECONNREFUSED)
            fail(c.host + " port " + c.port + " refused the datagrams: is fbcanvas running there?");
        fail(std::string("send: ") + strerror(errno));
    }
    return sent;
}

clock_type::time_point pacer::admit(clock_type::time_point now) {
    // `last` can lie in the future after a datagram was admitted ahead of time; without the max
    // the elapsed time would be negative and drain the bucket.
    now = std::max(now, last);
    tokens = std::min(burst, tokens + std::chrono::duration<double>(now - last).count() * rate);
    last = now;
    // With less than one token the datagram is booked for when the rest has refilled. At rate 1000
    // with 0.25 tokens that is 0.75 / 1000 s, or 750 microseconds, ahead. `last` moves to that
    // time and the bucket is emptied, so the same stretch is not credited twice.
    if (tokens >= 1) {
        tokens -= 1;
        return now;
    }
    // Rounded up, so that rounding never gives credit.
    last = now + std::chrono::ceil<clock_type::duration>(
                     std::chrono::duration<double>((1 - tokens) / rate));
    tokens = 0;
    return last;
}

bool pacer::wait() {
    const auto due = admit(clock_type::now());
    while (!interrupted && clock_type::now() < due)
        std::this_thread::sleep_for(
            std::min<clock_type::duration>(due - clock_type::now(), std::chrono::milliseconds(50)));
    return !interrupted;
}

size_t pacer::wait_for_some(size_t most) {
    if (most == 0 || !wait()) return 0;
    // Credits the time that passed while wait slept, which may have run past the due time.
    const auto now = std::max(clock_type::now(), last);
    tokens = std::min(burst, tokens + std::chrono::duration<double>(now - last).count() * rate);
    last = now;
    // wait has already counted one datagram, hence `most` - 1. With `most` 40 and 5.6 tokens, 5
    // more are taken, 6 are returned and 0.6 stays in the bucket.
    const size_t more = std::min(most - 1, size_t(tokens));
    tokens -= double(more);
    return 1 + more;
}

size_t send_paced(connection &c, pacer &pace, std::span<const std::vector<uint8_t>> ds,
                  const std::function<void(std::span<const std::vector<uint8_t>>)> &sent) {
    size_t i = 0;
    while (i < ds.size()) {
        const size_t due = pace.wait_for_some(std::min(batched::max_datagrams, ds.size() - i));
        const size_t n = due ? send_datagrams(c, ds.subspan(i, due)) : 0;
        // Also called with an empty span when an interrupt let nothing go, so the callback must
        // accept one.
        sent(ds.subspan(i, n));
        i += n;
        if (n == 0 || n < due) break;
    }
    return i;
}
