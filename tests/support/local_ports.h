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

// A socket of `type` bound to an ephemeral port on the loopback address of `family` (AF_INET or
// AF_INET6), with its receive buffer raised to `buffer` bytes where asked (past the system's
// limit where the process may).
struct loopback_socket {
    int fd = -1;
    uint16_t port = 0;
    sockaddr_storage address{}; // where it is bound
    socklen_t length = 0;
    const sockaddr *where() const { return reinterpret_cast<const sockaddr *>(&address); }
};

inline loopback_socket bind_loopback(int family = AF_INET, int type = SOCK_DGRAM, int buffer = 0) {
    loopback_socket s;
    s.fd = socket(family, type, 0);
    if (s.fd < 0) return s;
    if (buffer > 0 && setsockopt(s.fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&s.address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s.length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&s.address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        s.length = sizeof *a;
    }
    if (bind(s.fd, s.where(), s.length) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr *>(&s.address), &s.length) != 0) {
        close(s.fd);
        s.fd = -1;
        return s;
    }
    s.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&s.address)->sin_port
                                     : reinterpret_cast<sockaddr_in6 *>(&s.address)->sin6_port);
    return s;
}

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
        loopback_socket s = bind_loopback(AF_INET, type);
        if (s.fd < 0) continue;
        close(s.fd);
        if (!taken.count(s.port)) return s.port;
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
