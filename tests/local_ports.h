// Ports on 127.0.0.1 for tests that start servers, and the sockets that /proc/net shows on them.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// True when a socket of `type` can bind 127.0.0.1:port at the moment.
inline bool bindable(int type, uint16_t port) {
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// An ephemeral port on 127.0.0.1 that nothing holds at the moment, chosen by the kernel, so that
// suites running at once on the same machine are unlikely to pick the same one; 0 if none.
inline uint16_t free_port(int type, const std::set<uint16_t> &taken = {}) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int s = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bool bound = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr *>(&a), &length) == 0;
        close(s);
        if (bound && !taken.count(ntohs(a.sin_port))) return ntohs(a.sin_port);
    }
    return 0;
}

// Local addresses (hex, as /proc/net shows them) of the sockets bound to `port` in `table`
// ("/proc/net/udp", "/proc/net/tcp6", ...); in a TCP table only those that listen.
inline std::vector<std::string> bound_addresses(const std::string &table, uint16_t port) {
    const bool tcp = table.find("tcp") != std::string::npos;
    std::ifstream in(table);
    std::vector<std::string> found;
    char suffix[8];
    snprintf(suffix, sizeof suffix, ":%04X", port);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (tcp && state != "0A") continue;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0)
            found.push_back(local.substr(0, local.size() - 5));
    }
    return found;
}
