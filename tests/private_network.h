// Moves the test process into a network namespace of its own, with only a loopback interface, so
// that tests which need a fixed port (the server's UDP 5005) do not depend on what else runs on
// the machine: another test suite, or an fbcanvas service. As root a plain network namespace;
// otherwise a user namespace first, where the kernel allows one.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace private_network {

inline bool write_file(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

inline bool bring_up_loopback(std::string &why) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    if (!ok) why = std::string("cannot bring up its loopback: ") + strerror(errno);
    if (s >= 0) close(s);
    return ok;
}

// Returns true once the process has a network of its own; otherwise says why in `why`.
inline bool enter(std::string &why) {
    if (unshare(CLONE_NEWNET) == 0) return bring_up_loopback(why);
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        why = std::string("no network namespace: ") + strerror(errno);
        return false;
    }
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        why = std::string("cannot map the user into its namespace: ") + strerror(errno);
        return false;
    }
    return bring_up_loopback(why);
}

} // namespace private_network
