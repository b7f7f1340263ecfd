/*
 * Receives runs of datagrams that the kernel has joined and draws them one at a time.
 * receive_coalesced() fills the buffer and gets the segment size from the control data through
 * reported_segment(); draw_segments() takes both and passes each piece to draw_datagram().
 */
#include "coalesced.h"

#include "datagram.h"

#include <algorithm>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

bool enable_coalescing(int sock) {
    int on = 1;
    return setsockopt(sock, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

size_t reported_segment(const msghdr &message) {
    size_t segment = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c;
         c = CMSG_NXTHDR(const_cast<msghdr *>(&message), c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size;
            // Copied byte by byte, so the int needs no particular alignment in the control data.
            std::copy_n(CMSG_DATA(c), sizeof size, reinterpret_cast<uint8_t *>(&size));
            segment = size > 0 ? size_t(size) : 0;
        }
    return segment;
}

ssize_t receive_coalesced(int sock, std::span<uint8_t> buffer, size_t &segment, int flags) {
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) uint8_t control[coalesced_control_size];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t len = recvmsg(sock, &message, flags);
    // After a failed receive the control data means nothing, so it is not read.
    segment = len < 0 ? 0 : reported_segment(message);
    return len;
}

size_t draw_segments(const uint8_t *buffer, size_t len, size_t segment) {
    if (segment == 0 || segment >= len) {
        draw_datagram(buffer, std::min(len, datagram_capacity));
        return 1;
    }
    // With len 3000 and segment 1200 the pieces start at 0, 1200 and 2400 and are drawn with 1152,
    // 1152 and 600 bytes; the step stays 1200 although the pieces are cut.
    size_t count = 0;
    for (size_t at = 0; at < len; at += segment, ++count)
        draw_datagram(buffer + at, std::min({segment, len - at, datagram_capacity}));
    return count;
}

static_assert(coalesced_control_size >= CMSG_SPACE(sizeof(int)));
