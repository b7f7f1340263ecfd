/*
 * Opens connected UDP sockets and pushes runs of datagrams through them, the canvas number being
 * the index into `links`. A connection holds its descriptor as a plain number, so copies share one
 * socket, and udp_transport closes those it was given when it is destroyed. Outcomes come back in
 * a send_report, with `pending` picking up errors that arrived after a send.
 */
#include "transport.h"

#include "batched_send.h"
#include "clock.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

result<connection> connect_udp(const std::string &host, const std::string &port) {
    connection c{-1, host, port};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        return error{error_kind::unresolved, "cannot resolve " + host + ": " + gai_strerror(rc)};
    std::string reason;
    // Connecting a UDP socket sends nothing: it fixes the peer, which lets the kernel report an
    // ICMP refusal on this socket. If every address fails, `reason` holds the last failure.
    for (addrinfo *a = found; a && c.sock < 0; a = a->ai_next) {
        c.sock = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (c.sock < 0) {
            reason = strerror(errno);
        } else if (connect(c.sock, a->ai_addr, a->ai_addrlen) != 0) {
            // Taken before close, which may change errno.
            reason = strerror(errno);
            close(c.sock);
            c.sock = -1;
        }
    }
    freeaddrinfo(found);
    if (c.sock < 0) return failure("cannot reach " + host + " port " + port + ": " + reason);
    return c;
}

void close_connection(connection &c) {
    if (c.sock >= 0) close(c.sock);
    c.sock = -1;
}

udp_transport::~udp_transport() {
    for (connection &c : links)
        close_connection(c);
}

send_report udp_transport::send(size_t canvas, std::span<const std::vector<uint8_t>> run) {
    connection &c = links[canvas];
    send_report r;
    while (r.sent < run.size()) {
        // A call may take only part of what is left: if 4 of 10 datagrams go, the next call starts
        // at the fifth.
        const ssize_t n =
            batched::send_run(c.sock, run.subspan(r.sent), run.size() - r.sent, c.segmenting);
        if (n > 0) {
            r.sent += size_t(n);
            ++send_calls;
            datagrams += size_t(n);
            continue;
        }
        if (errno == EINTR && interrupted) {
            r.status = send_status::interrupted;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == ENOBUFS || errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        r.status = errno == ECONNREFUSED ? send_status::refused : send_status::failed;
        r.reason = std::string("send: ") + strerror(errno);
        break;
    }
    return r;
}

send_report udp_transport::pending(size_t canvas) {
    int e = 0;
    socklen_t length = sizeof e;
    send_report r;
    // Reading SO_ERROR also clears it, so the same error is not reported twice.
    if (getsockopt(links[canvas].sock, SOL_SOCKET, SO_ERROR, &e, &length) != 0 || e == 0) return r;
    r.status = e == ECONNREFUSED ? send_status::refused : send_status::failed;
    r.reason = std::string("send: ") + strerror(e);
    return r;
}
