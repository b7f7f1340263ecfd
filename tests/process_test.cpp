// The server binary as a process, on a machine without a framebuffer.
#include "private_network.h"
#include "run_process.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Probes by binding the IPv6 wildcard address and closing at once, which leaves the port free for
// the server; a failed socket() also counts as taken, since bind() then fails on -1.
bool udp_5005_free() {
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(5005);
    bool free = bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(s);
    return free;
}

// The server binds UDP 5005, so every test runs it in a network of the test's own.
class server_process : public testing::Test {
  protected:
    void SetUp() override {
        static std::string why;
        // Statics make the process enter the namespace once, in the first test's SetUp; later
        // tests reuse the result and `why`.
        static const bool isolated = private_network::enter(why);
        // Without isolation the tests still run if the port is free; a failure here keeps the test
        // body from running.
        if (!isolated && !udp_5005_free())
            GTEST_FAIL() << "UDP 5005 is taken on this machine, and the test could not get a "
                            "network of its own ("
                         << why << ")";
    }
};

TEST_F(server_process, without_a_framebuffer_it_reports_and_exits_1) {
    // A network namespace does not hide devices, so the server would still see a real framebuffer.
    if (access("/dev/fb0", F_OK) == 0) GTEST_SKIP() << "this machine has a /dev/fb0";
    process_outcome o = run_process({FBCANVAS_BINARY}, "/dev/null", 10000);
    EXPECT_EQ(o.out, "Error: cannot open framebuffer device.\n");
    EXPECT_EQ(o.err, "Failed to init screen buffer.\n\n");
    EXPECT_EQ(o.status, 1);
}

TEST_F(server_process, with_the_port_taken_it_reports_and_exits_1_before_the_display) {
    // Stays open while the server runs; the forked child shares this network namespace, so its
    // bind collides.
    int holder = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(5005);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << "cannot hold UDP 5005 in the test's own network: " << strerror(errno);
    process_outcome o = run_process({FBCANVAS_BINARY}, "/dev/null", 10000);
    close(holder);
    // The missing-framebuffer error goes to standard output, so empty output shows the port was
    // tried first.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "could not bind to UDP\n");
    EXPECT_EQ(o.status, 1);
}

} // namespace
