// The server binary as a process, on a machine without a framebuffer.
#include "run_process.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

TEST(server_process, without_a_framebuffer_it_reports_and_exits_1) {
    if (access("/dev/fb0", F_OK) == 0) GTEST_SKIP() << "this machine has a /dev/fb0";
    process_outcome o = run_process({FBCANVAS_BINARY}, "/dev/null", 10000);
    EXPECT_EQ(o.out, "Error: cannot open framebuffer device.\n");
    EXPECT_EQ(o.err, "Failed to init screen buffer.\n\n");
    EXPECT_EQ(o.status, 1);
}

TEST(server_process, with_the_port_taken_it_reports_and_exits_1_before_the_display) {
    int holder = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(5005);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << "UDP 5005 is in use on this machine: " << strerror(errno);
    process_outcome o = run_process({FBCANVAS_BINARY}, "/dev/null", 10000);
    close(holder);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "could not bind to UDP\n");
    EXPECT_EQ(o.status, 1);
}

} // namespace
