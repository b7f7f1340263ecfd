// Drawing beside receiving: a receiving thread fills a fixed ring of buffers with what the
// socket delivers, and the thread that draws (the only writer of the framebuffer) empties it in
// the order received. When the ring is full the receiver waits, so datagrams are dropped only
// where they always were, in the kernel's socket buffer. Both sides sleep when there is no
// traffic.
#pragma once

#include <cstddef>

// Starts the receiving thread on `sock`; false when no thread can be started. With
// `coalescing`, each receive may hold a run of datagrams (see coalesced.h); without, it is one
// datagram of at most 1152 bytes.
bool start_receiving(int sock, bool coalescing);

// Draws the oldest receive in the ring, waiting for one if the ring is empty. Returns the number
// of datagrams drawn.
size_t draw_next_received();

// As draw_next_received, but returns 0 at once when the ring is empty.
size_t draw_received_if_any();

// Stops the receiving thread, for programs that start it more than once (tests, benchmarks).
// The socket must wake a blocked receive from time to time (SO_RCVTIMEO). What is still in the
// ring is discarded.
void stop_receiving();

// Receiving and drawing on one thread, for where no second thread can be started: the receives
// that one system call brings (waiting for the first) into the ring's first buffers, then their
// datagrams are drawn. Not for use while the receiving thread runs. Returns the number of
// datagrams drawn.
size_t receive_and_draw_in_turn(int sock, bool coalescing);
