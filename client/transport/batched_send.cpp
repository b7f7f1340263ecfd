/*
 * Sends a run of datagrams with one segmented sendmsg, or a single one with a plain send.
 * run_length finds the run, send_run picks the way, and the caller's `segmenting` flag carries a
 * kernel refusal over to later calls.
 */
#include "batched_send.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace batched {

size_t run_length(std::span<const std::vector<uint8_t>> datagrams, size_t most) {
    most = std::min(most, max_datagrams);
    if (datagrams.empty()) return 0;
    const size_t size = datagrams[0].size();
    // A segment size of 0 cannot divide a run, so an empty datagram goes alone.
    if (size == 0) return 1;
    size_t n = 1;
    while (n < datagrams.size() && n < most && datagrams[n].size() == size)
        ++n;
    // The kernel cuts at multiples of the first size, so a shorter datagram can only end the run:
    // sizes 1000, 1000, 400, 400 give 3.
    if (n < datagrams.size() && n < most && !datagrams[n].empty() && datagrams[n].size() < size)
        ++n;
    return n;
}

static ssize_t send_segmented(int sock, std::span<const std::vector<uint8_t>> run) {
    std::array<iovec, max_datagrams> pieces;
    for (size_t i = 0; i < run.size(); ++i)
        pieces[i] = {const_cast<uint8_t *>(run[i].data()), run[i].size()};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = run.size();
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = uint16_t(run[0].size());
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    // A UDP send goes out whole or fails, so success means the entire run.
    return sendmsg(sock, &message, 0) < 0 ? -1 : ssize_t(run.size());
}

ssize_t send_run(int sock, std::span<const std::vector<uint8_t>> datagrams, size_t limit,
                 bool &segmenting) {
    const size_t n = std::min(run_length(datagrams), limit);
    if (n == 0) return 0;
    if (segmenting && n > 1) {
        ssize_t sent = send_segmented(sock, datagrams.first(n));
        // Other errors return with errno intact for the caller to retry or report.
        if (sent >= 0 || (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT)) return sent;
        segmenting = false;
    }
    const std::vector<uint8_t> &d = datagrams[0];
    return send(sock, d.data(), d.size(), 0) == ssize_t(d.size()) ? 1 : -1;
}

} // namespace batched
