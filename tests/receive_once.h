// One datagram received from a socket and drawn as the server draws it: for tests that stand a
// socket of their own in for the server's receive loop.
#pragma once

#include "datagram.h"

#include <cstdint>
#include <sys/socket.h>

// A failed receive draws nothing and returns at once.
inline void receive_and_draw(int sock) {
    static uint8_t buffer[datagram_capacity];
    const ssize_t len = recv(sock, buffer, sizeof buffer, 0);
    if (len >= 0) draw_datagram(buffer, size_t(len));
}
