/*
 * Forks a child, points its standard streams at a file and two pipes, and replaces it with the
 * wanted program. The parent then collects both pipes in one poll loop, so that neither can fill
 * up and block the child, and between polls decides whether SIGINT is due. The child is reaped
 * before the outcome is returned.
 */
#include "run_process.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

void exec_argv(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which exit would run and flush a second time.
    _exit(127);
}

bool read_until(int fd, std::string &into, const std::string &word, int limit_ms) {
    for (int waited = 0; into.find(word) == std::string::npos && waited < limit_ms;) {
        pollfd f{fd, POLLIN, 0};
        if (poll(&f, 1, 100) <= 0) {
            // Only polls that bring nothing count: a limit of 250 allows three of them.
            waited += 100;
            continue;
        }
        char buffer[1024];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        into.append(buffer, size_t(n));
    }
    return into.find(word) != std::string::npos;
}

process_outcome run_process(const std::vector<std::string> &argv, const std::string &stdin_path,
                            int timeout_ms, const interrupt_when &interrupt) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(stdin_path.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        exec_argv(argv);
    }
    // While the parent held a write end, its own reads could never see end of file.
    close(out[1]);
    close(err[1]);
    process_outcome o;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2, waited = 0;
    std::optional<std::chrono::steady_clock::time_point> ready_at; // when `ready` first held
    bool interrupted = false;
    while (open_pipes > 0 && waited < timeout_ms) {
        if (interrupt.ready && !interrupted) {
            const auto now = std::chrono::steady_clock::now();
            if (!ready_at && interrupt.ready()) ready_at = now;
            if (ready_at && now - *ready_at >= std::chrono::milliseconds(interrupt.after_ms))
                interrupted = kill(pid, SIGINT) == 0;
        }
        if (poll(fds, 2, 50) == 0) {
            waited += 50;
            continue;
        }
        for (pollfd &f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = read(f.fd, buffer, sizeof buffer);
            if (n > 0) {
                (f.fd == out[0] ? o.out : o.err).append(buffer, size_t(n));
            } else {
                close(f.fd);
                // poll passes over a negative descriptor, so the other pipe can still be waited
                // for.
                f.fd = -1;
                --open_pipes;
            }
        }
    }
    // A pipe still open here means that time ran out; without the kill, waitpid could block.
    if (open_pipes > 0) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    for (pollfd &f : fds)
        if (f.fd >= 0) close(f.fd);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}
