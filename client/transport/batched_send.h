// Batched UDP sends: a run of datagrams handed to the kernel in one send with UDP_SEGMENT, which
// cuts it back into the separate datagrams on the way out (in the network card where it can).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>
#include <vector>

namespace batched {

// Datagrams per send at most: 40 full datagrams fill 46 KB, well inside the 64 KB that one
// segmented send may carry.
constexpr size_t max_datagrams = 40;

// How many datagrams at the front of `datagrams` one segmented send can carry: all of the first
// one's size, but for a last one that may be shorter; at most `most` (max_datagrams or fewer).
size_t run_length(std::span<const std::vector<uint8_t>> datagrams, size_t most = max_datagrams);

// Sends the run at the front of `datagrams` on the connected socket `sock`, at most `limit`
// datagrams, in one send while `segmenting` holds, one datagram otherwise. Returns how many were
// sent, or -1 with errno set (nothing of the run was sent). Where the kernel refuses to segment
// (EIO, EINVAL, ENOPROTOOPT), `segmenting` is cleared and the first datagram goes alone.
ssize_t send_run(int sock, std::span<const std::vector<uint8_t>> datagrams, size_t limit,
                 bool &segmenting);

} // namespace batched
