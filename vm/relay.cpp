/*
 * Receives UDP datagrams on a loopback port and writes them, wrapped as Ethernet frames of
 * IPv4/UDP, into a stream socket pair whose other end is meant for QEMU. open() makes the
 * descriptors, start() hands them to a thread in run(), and close() wakes that thread through an
 * eventfd before it closes them. Traffic goes one way: what arrives from the guest is read and
 * dropped. Nothing locks the descriptors, so open() must have succeeded before start() is called.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace vm {

namespace {

// As large as the kernel lets this process have: past rmem_max where it may (root), else up to it.
constexpr int wanted_buffer = 64 << 20;
constexpr size_t batch = 64;
// No UDP payload over IPv4 is longer, so a slot of this size never truncates a datagram. With 64
// slots, run() holds 4,194,240 bytes for receiving.
constexpr size_t largest_datagram = 65535;
// An Ethernet card's 1500-byte frames: IP payloads of at most 1480 bytes, a multiple of 8 as the
// offsets of fragments must be.
constexpr size_t fragment_payload = 1480;

// Frames carry these fixed addresses and no ARP takes place, so the guest's card must have
// guest_address or it will not take them as its own.
constexpr std::array<uint8_t, 6> guest_address = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr std::array<uint8_t, 6> host_address = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
constexpr uint32_t host_ip = 0x0a000202, guest_ip = 0x0a00020f; // 10.0.2.2, 10.0.2.15
constexpr uint16_t guest_port = 5005;

void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// Ones' complement sum of 16-bit big-endian words. The fold repeats because adding the carry can
// carry again: 0x2fffe becomes 0x10000, then 1, and the result is 0xfffe.
uint16_t ip_checksum(std::span<const uint8_t> header) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header.size(); i += 2)
        sum += uint32_t(header[i] << 8 | header[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// Appends one frame, behind the 4-byte length that QEMU's stream network takes, carrying
// `payload` at `offset` of an IP packet of `id` (more fragments follow when `more`).
void append_frame(std::vector<uint8_t> &out, std::span<const uint8_t> payload, uint16_t id,
                  size_t offset, bool more) {
    const size_t ip_length = 20 + payload.size();
    // The length leaves out its own 4 bytes: a full fragment of 1480 bytes gives an IP length of
    // 1500 and a prefix of 1514.
    put32(out, uint32_t(14 + ip_length));
    out.insert(out.end(), guest_address.begin(), guest_address.end());
    out.insert(out.end(), host_address.begin(), host_address.end());
    put16(out, 0x0800);
    // Kept as an index, not a pointer, since the inserts below may reallocate `out`.
    const size_t header = out.size();
    out.insert(out.end(), {0x45, 0x00});
    put16(out, uint16_t(ip_length));
    put16(out, id);
    // Offsets count units of 8 bytes, and 0x2000 is the "more fragments" flag. A 3000-byte
    // datagram makes a packet of 3008, sent as 1480, 1480 and 48 bytes with the fields 0x2000,
    // 0x20b9 and 0x0172.
    put16(out, uint16_t((more ? 0x2000 : 0) | offset / 8));
    // The last two bytes are the checksum field, which must be zero while the sum is taken; the
    // result is then patched in at bytes 10 and 11.
    out.insert(out.end(), {64, IPPROTO_UDP, 0, 0});
    put32(out, host_ip);
    put32(out, guest_ip);
    const uint16_t sum = ip_checksum(std::span(out).subspan(header, 20));
    out[header + 10] = uint8_t(sum >> 8);
    out[header + 11] = uint8_t(sum);
    out.insert(out.end(), payload.begin(), payload.end());
}

// Appends the frames of one UDP datagram from `source_port` to the guest's port: one frame, or
// IP fragments when it does not fit into one. The checksum is left out (0), as IPv4 allows.
void append_datagram(std::vector<uint8_t> &out, std::span<const uint8_t> data, uint16_t source_port,
                     uint16_t id, std::vector<uint8_t> &packet) {
    packet.clear();
    put16(packet, source_port);
    put16(packet, guest_port);
    put16(packet, uint16_t(8 + data.size()));
    put16(packet, 0);
    packet.insert(packet.end(), data.begin(), data.end());
    // The UDP header is part of the bytes being split, so it travels in the first fragment alone.
    // A packet of exactly 1480 bytes still goes as one frame, with `more` false.
    for (size_t at = 0; at < packet.size(); at += fragment_payload) {
        const size_t n = std::min(fragment_payload, packet.size() - at);
        append_frame(out, std::span(packet).subspan(at, n), id, at, at + n < packet.size());
    }
}

} // namespace

bool udp_relay::open(uint16_t port, std::string &error) {
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (udp_ < 0) {
        error = std::string("cannot make a UDP socket: ") + strerror(errno);
        return false;
    }
    if (setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &wanted_buffer, sizeof wanted_buffer) != 0)
        setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &wanted_buffer, sizeof wanted_buffer);
    // Reads back what the kernel granted, which may be less than was asked; Linux reports twice
    // the requested size, counting its own overhead.
    socklen_t length = sizeof buffer_;
    getsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &buffer_, &length);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    length = sizeof a;
    if (bind(udp_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(udp_, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        // The message is built before close(), which could overwrite errno.
        error = errno == EADDRINUSE ? "127.0.0.1 UDP port " + std::to_string(port) +
                                          " is in use by another program: choose another --port"
                                    : "cannot bind 127.0.0.1 UDP port " + std::to_string(port) +
                                          ": " + strerror(errno);
        close();
        return false;
    }
    // With `port` 0 the kernel picks one, so the number comes from getsockname() and not from the
    // argument.
    port_ = ntohs(a.sin_port);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("cannot make a socket pair: ") + strerror(errno);
        close();
        return false;
    }
    // Both ends are close-on-exec: a child process that is to keep qemu_end_ across exec must
    // clear that flag on its copy.
    link_ = pair[0];
    qemu_end_ = pair[1];
    // This end alone is non-blocking, so a full link makes write() in run() return EAGAIN instead
    // of stalling the thread, while the peer's end stays blocking.
    fcntl(link_, F_SETFL, O_NONBLOCK);
    const int send_buffer = 4 << 20;
    if (setsockopt(link_, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer) != 0)
        setsockopt(link_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        error = std::string("cannot make an eventfd: ") + strerror(errno);
        close();
        return false;
    }
    return true;
}

// Call this once the child has its own copy. While this process holds one too, the link does not
// report end of file when the child exits, and run() would not notice.
void udp_relay::forget_qemu_end() {
    if (qemu_end_ >= 0) ::close(qemu_end_);
    qemu_end_ = -1;
}

void udp_relay::start() {
    thread_ = std::thread([this] { run(); });
}

void udp_relay::close() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (write(wake_, &one, sizeof one) != sizeof one) {
            // Nothing else wakes it: the thread cannot be stopped, and must not be joined.
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    // Resetting each to -1 lets close() be called again, or after an open() that failed halfway,
    // without closing a descriptor number that has since been reused.
    for (int *fd : {&udp_, &link_, &qemu_end_, &wake_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void udp_relay::run() {
    std::vector<uint8_t> data(batch * largest_datagram), pending, packet, discard(65536);
    std::array<iovec, batch> vectors;
    std::array<mmsghdr, batch> messages;
    std::array<sockaddr_in, batch> sources;
    size_t written = 0;
    uint16_t id = 0;
    for (;;) {
        // While frames are unsent, udp_ is not polled, so new datagrams queue in its large receive
        // buffer and `pending` holds at most one batch.
        const bool waiting = written < pending.size();
        pollfd fds[3] = {{wake_, POLLIN, 0},
                         {link_, short(POLLIN | (waiting ? POLLOUT : 0)), 0},
                         {udp_, short(waiting ? 0 : POLLIN), 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        // What the guest sends (ARP, ICMP) goes nowhere: its network has no other end.
        if (fds[1].revents & POLLIN) {
            // A read of 0 bytes means that the other end is closed, which ends the thread.
            if (read(link_, discard.data(), discard.size()) == 0) return;
        }
        if (fds[1].revents & (POLLERR | POLLHUP)) return;
        if (fds[2].revents & POLLIN) {
            for (size_t i = 0; i < batch; ++i) {
                vectors[i] = {data.data() + i * largest_datagram, largest_datagram};
                // Set up afresh for every batch, because recvmmsg() overwrites msg_len and
                // msg_namelen.
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &sources[i];
                messages[i].msg_hdr.msg_namelen = sizeof sources[i];
            }
            int n = recvmmsg(udp_, messages.data(), batch, MSG_DONTWAIT, nullptr);
            // udp_ is polled only once everything is written, so this empties `pending` but keeps
            // its capacity.
            pending.erase(pending.begin(), pending.begin() + ptrdiff_t(written));
            written = 0;
            // On an error n is -1 and the loop does nothing. Each datagram takes one id, shared by
            // its fragments so that the guest can reassemble them; it wraps to 0 after 65535.
            for (int i = 0; i < n; ++i)
                append_datagram(
                    pending,
                    std::span(data.data() + size_t(i) * largest_datagram, messages[i].msg_len),
                    ntohs(sources[i].sin_port), id++, packet);
        }
        if (written < pending.size()) {
            // The stream may accept part of a frame. `written` marks the byte to resume from,
            // since skipping or repeating any would put the length prefixes out of step; on EAGAIN
            // the next poll waits for POLLOUT.
            ssize_t n = write(link_, pending.data() + written, pending.size() - written);
            if (n > 0) written += size_t(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        }
    }
}

} // namespace vm
