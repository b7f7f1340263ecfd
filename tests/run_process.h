// Runs a program with its standard output and error captured, and a time limit.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct process_outcome {
    std::string out, err;
    int status = -1; // exit status; -1 if it was killed or killed itself
};

// argv[0] must be a path to the program, because execv does not search PATH.
inline process_outcome run_process(const std::vector<std::string> &argv,
                                   const std::string &stdin_path = "/dev/null",
                                   int timeout_ms = 20000) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(stdin_path.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails, so the caller sees status 127; _exit skips the exit
        // handlers and stdio buffers that fork copied from the parent.
        _exit(127);
    }
    // While the parent held these write ends, read would never report end of file after the child
    // exits.
    close(out[1]);
    close(err[1]);
    process_outcome o;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2, waited = 0;
    while (open_pipes > 0 && waited < timeout_ms) {
        if (poll(fds, 2, 50) == 0) {
            // Only polls in which both pipes stay silent count: the default 20000 is used up after
            // 400 of them.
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
                // poll ignores a negative descriptor, so the other pipe can still be drained.
                f.fd = -1;
                --open_pipes;
            }
        }
    }
    // A pipe still open here means the loop ran out of time; the kill lets waitpid return.
    if (open_pipes > 0) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    for (pollfd &f : fds)
        if (f.fd >= 0) close(f.fd);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}
