// fbcanvas: draws the pixels of UDP datagrams on port 5005 into the framebuffer /dev/fb0.
#include "coalesced.h"
#include "datagram.h"
#include "receive_ring.h"
#include "screenbuffer.h"

#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>

[[noreturn]] static void die(const char *message) {
    fprintf(stderr, "%s\n", message);
    exit(1);
}

int main() {
    // The process never exits normally, so its report must not wait in a full stdio buffer when
    // standard output is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    int sock = socket(AF_INET6, SOCK_DGRAM, 0);
    if (sock < 0) die("could not create socket");

    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(pixel_port);
    if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        die("could not bind to UDP");

    if (!init_frame_buffer()) die("Failed to init screen buffer.\n");

    // Where the kernel refuses to coalesce, each receive is one datagram of at most 1152 bytes.
    const bool coalescing = enable_coalescing(sock);
    if (start_receiving(sock, coalescing))
        for (;;)
            draw_next_received();
    for (;;)
        receive_and_draw_in_turn(sock, coalescing);
}
