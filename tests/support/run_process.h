// Runs a program with its standard output and error captured, and a time limit.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Runs `argv` in place of this (forked) process; exits 127 if it cannot.
[[noreturn]] void exec_argv(const std::vector<std::string> &argv);

// Appends what `fd` gives to `into` until `word` is in it, the other end closes, or `limit_ms`
// passes; true when `word` came.
bool read_until(int fd, std::string &into, const std::string &word, int limit_ms);

struct process_outcome {
    std::string out, err;
    int status = -1; // exit status; -1 if it was killed or killed itself
};

// When to send a running program SIGINT (as Ctrl-C does): `after_ms` after `ready` first holds.
// `ready` is asked every 50 ms at the most; without it nothing is sent.
struct interrupt_when {
    std::function<bool()> ready;
    int after_ms = 0;
};

process_outcome run_process(const std::vector<std::string> &argv,
                            const std::string &stdin_path = "/dev/null", int timeout_ms = 20000,
                            const interrupt_when &interrupt = {});
