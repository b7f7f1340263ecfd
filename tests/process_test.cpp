// The server binary as a process, on a machine without a framebuffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct outcome {
    std::string out, err;
    int status = -1; // exit status, or -1 if it had to be killed
};

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    return text;
}

// Runs the server with its standard output and error on pipes; kills it after 10 s.
outcome run_server() {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]), close(err[0]), close(out[1]), close(err[1]);
        execl(FBCANVAS_BINARY, FBCANVAS_BINARY, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]), close(err[1]);
    outcome o;
    int status = 0;
    for (int waited = 0; waited < 1000; ++waited) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        usleep(10000);
    }
    if (o.status == -1 && waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    o.out = drain(out[0]);
    o.err = drain(err[0]);
    close(out[0]), close(err[0]);
    return o;
}

TEST(server_process, without_a_framebuffer_it_reports_and_exits_1) {
    if (access("/dev/fb0", F_OK) == 0)
        GTEST_SKIP() << "this machine has a /dev/fb0";
    outcome o = run_server();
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
    outcome o = run_server();
    close(holder);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "could not bind to UDP\n");
    EXPECT_EQ(o.status, 1);
}

} // namespace
