// Coalesced receives: the kernel may hand over a run of datagrams of one flow in one receive
// (UDP_GRO), all of one segment size but the last, which may be shorter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

// Large enough for the largest run the kernel coalesces and for any single UDP datagram.
constexpr size_t coalesced_capacity = 65536;

// Asks the kernel to coalesce datagrams on `sock`. False where it refuses; the socket then
// delivers one datagram per receive, as before.
bool enable_coalescing(int sock);

struct msghdr;

// The segment size the kernel reports in the control data of a receive, or 0 when the receive
// holds one datagram.
size_t reported_segment(const msghdr &message);

// Room for the control data of one coalesced receive.
constexpr size_t coalesced_control_size = 32;

// One receive into `buffer`, with the receive flags `flags`. Returns the number of bytes
// received, or -1 on failure. `segment` is set to the segment size the kernel reports, or 0 when
// the buffer holds one datagram.
ssize_t receive_coalesced(int sock, std::span<uint8_t> buffer, size_t &segment, int flags = 0);

// Draws bytes 0 to len-1 of `buffer` as datagrams of `segment` bytes each (the last may be
// shorter), each exactly as one received datagram: cut to 1152 bytes, its own type byte, its
// own trailing partial record dropped. A segment of 0 makes the buffer one datagram. Returns the
// number of datagrams.
size_t draw_segments(const uint8_t *buffer, size_t len, size_t segment);
