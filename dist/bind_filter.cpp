// fbcanvas-bind-filter: lets the processes of the service's control group bind nothing but UDP
// port 5005, explicitly or not. The service runs it as root before the canvas starts; it checks
// that it runs in the service's own control group and attaches small cgroup BPF programs to it:
//  - bind (IPv4, IPv6): a bind() to another port, or to 5005 over TCP, fails with EPERM;
//  - socket creation: only UDP sockets are made, so that no listen() can take a port without a
//    bind (the kernel gives an unbound TCP socket a free port at listen(), with no hook to ask);
//  - connect and sendmsg (IPv4, IPv6): a UDP socket that was not bound to 5005 cannot connect
//    or send (which would bind it to a free port on the way).
//
// systemd's own SocketBindAllow=/SocketBindDeny= do the same where systemd is built with its BPF
// framework; Debian 12's systemd 252 is not (`systemctl --version` shows -BPF_FRAMEWORK), and
// takes those lines without acting on them. These programs need no framework: a handful of
// instructions loaded with the bpf() system call.
//
// The programs stay attached for as long as the control group lives, and go with it when the
// service stops (systemd makes the group anew for each start). Any left by an earlier run in the
// same group are detached first, so that running it again does not pile them up.
#include "datagram.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char *program_name = "fbcanvas_bind"; // at most 15 characters (BPF_OBJ_NAME_LEN)

int bpf(bpf_cmd command, bpf_attr &attr) {
    return int(syscall(__NR_bpf, command, &attr, sizeof attr));
}

constexpr bpf_insn load_field(size_t offset) { // r2 = *(u32 *)(r1 + offset), r1 the context
    return {BPF_LDX | BPF_MEM | BPF_W, 2, 1, int16_t(offset), 0};
}
constexpr bpf_insn load_pointer(size_t offset) { // r2 = *(u64 *)(r1 + offset)
    return {BPF_LDX | BPF_MEM | BPF_DW, 2, 1, int16_t(offset), 0};
}
constexpr bpf_insn load_through(size_t offset) { // r2 = *(u32 *)(r2 + offset)
    return {BPF_LDX | BPF_MEM | BPF_W, 2, 2, int16_t(offset), 0};
}
constexpr bpf_insn unless_equal(int32_t value, int16_t skip) { // if r2 != value: skip ahead
    return {BPF_JMP | BPF_JNE | BPF_K, 2, 0, skip, value};
}
constexpr bpf_insn result(int32_t value) {
    return {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, value};
}
constexpr bpf_insn leave() {
    return {BPF_JMP | BPF_EXIT, 0, 0, 0, 0};
}

// In each program 1 lets the call go ahead, 0 refuses it (EPERM).

// bind(): UDP port 5005 only. `user_port` holds the port in network order.
const std::array<bpf_insn, 10> bind_program = {
    load_field(offsetof(bpf_sock_addr, user_port)),
    unless_equal(htons(pixel_port), 6),
    load_field(offsetof(bpf_sock_addr, type)),
    unless_equal(SOCK_DGRAM, 4),
    load_field(offsetof(bpf_sock_addr, protocol)),
    unless_equal(IPPROTO_UDP, 2),
    result(1),
    leave(),
    result(0),
    leave(),
};

// socket(): UDP sockets only (the type and protocol as the kernel resolved them).
const std::array<bpf_insn, 8> socket_program = {
    load_field(offsetof(bpf_sock, type)),
    unless_equal(SOCK_DGRAM, 4),
    load_field(offsetof(bpf_sock, protocol)),
    unless_equal(IPPROTO_UDP, 2),
    result(1),
    leave(),
    result(0),
    leave(),
};

// connect() and sendmsg() with an address: only from a socket bound to UDP port 5005 already,
// the one port a socket of the service can have. The kernel asks the connect hook before it
// would bind the socket to a free port, so such a connect() fails and binds nothing; a send
// from a socket never bound is bound to a free port before the send hook is asked, and then
// refused, so that the port it took never sends anything. `src_port` is in host order.
const std::array<bpf_insn, 7> bound_program = {
    load_pointer(offsetof(bpf_sock_addr, sk)),
    load_through(offsetof(bpf_sock, src_port)),
    unless_equal(pixel_port, 2),
    result(1),
    leave(),
    result(0),
    leave(),
};

struct filter {
    bpf_attach_type type;
    bpf_prog_type program_type;
    std::span<const bpf_insn> program;
    const char *name;
};
const filter filters[] = {
    {BPF_CGROUP_INET4_BIND, BPF_PROG_TYPE_CGROUP_SOCK_ADDR, bind_program, "IPv4 bind"},
    {BPF_CGROUP_INET6_BIND, BPF_PROG_TYPE_CGROUP_SOCK_ADDR, bind_program, "IPv6 bind"},
    {BPF_CGROUP_INET_SOCK_CREATE, BPF_PROG_TYPE_CGROUP_SOCK, socket_program, "socket"},
    {BPF_CGROUP_INET4_CONNECT, BPF_PROG_TYPE_CGROUP_SOCK_ADDR, bound_program, "IPv4 connect"},
    {BPF_CGROUP_INET6_CONNECT, BPF_PROG_TYPE_CGROUP_SOCK_ADDR, bound_program, "IPv6 connect"},
    {BPF_CGROUP_UDP4_SENDMSG, BPF_PROG_TYPE_CGROUP_SOCK_ADDR, bound_program, "IPv4 send"},
    {BPF_CGROUP_UDP6_SENDMSG, BPF_PROG_TYPE_CGROUP_SOCK_ADDR, bound_program, "IPv6 send"},
};

// The service's control group, as systemd names it: its unit's name is the last part.
constexpr std::string_view service_group = "/fbcanvas.service";

// The control group this process runs in, as a path under /sys/fs/cgroup (cgroup v2).
std::string own_cgroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("0::")) return line.substr(3);
    return "";
}

// Detaches the programs of this name attached to `cgroup` for `type` by an earlier run, counting
// them in `detached`.
bool detach_earlier(int cgroup, bpf_attach_type type, unsigned &detached, std::string &error) {
    std::array<uint32_t, 64> ids{};
    bpf_attr query{};
    query.query.target_fd = uint32_t(cgroup);
    query.query.attach_type = type;
    query.query.prog_ids = uint64_t(uintptr_t(ids.data()));
    query.query.prog_cnt = ids.size();
    if (bpf(BPF_PROG_QUERY, query) != 0) {
        error = std::string("cannot list the programs attached: ") + strerror(errno);
        return false;
    }
    for (uint32_t i = 0; i < query.query.prog_cnt && i < ids.size(); ++i) {
        bpf_attr by_id{};
        by_id.prog_id = ids[i];
        int fd = bpf(BPF_PROG_GET_FD_BY_ID, by_id);
        if (fd < 0) continue; // gone meanwhile
        bpf_prog_info info{};
        bpf_attr get{};
        get.info.bpf_fd = uint32_t(fd);
        get.info.info_len = sizeof info;
        get.info.info = uint64_t(uintptr_t(&info));
        bool ours = bpf(BPF_OBJ_GET_INFO_BY_FD, get) == 0 &&
                    std::string_view(info.name) == std::string_view(program_name);
        bpf_attr detach{};
        detach.target_fd = uint32_t(cgroup);
        detach.attach_bpf_fd = uint32_t(fd);
        detach.attach_type = type;
        bool failed = ours && bpf(BPF_PROG_DETACH, detach) != 0;
        int reason = errno;
        close(fd);
        if (failed) {
            error = std::string("cannot detach the earlier program: ") + strerror(reason);
            return false;
        }
        detached += ours;
    }
    return true;
}

bool attach(int cgroup, const filter &f, unsigned &detached, std::string &error) {
    const bpf_attach_type type = f.type;
    if (!detach_earlier(cgroup, type, detached, error)) return false;
    static const char license[] = "GPL";
    bpf_attr load{};
    load.prog_type = f.program_type;
    load.expected_attach_type = type;
    load.insns = uint64_t(uintptr_t(f.program.data()));
    load.insn_cnt = uint32_t(f.program.size());
    load.license = uint64_t(uintptr_t(license));
    strncpy(load.prog_name, program_name, sizeof load.prog_name - 1);
    int fd = bpf(BPF_PROG_LOAD, load);
    if (fd < 0) {
        error = std::string("cannot load the program: ") + strerror(errno);
        return false;
    }
    // Alongside any program systemd attaches (BPF_F_ALLOW_MULTI): every one must allow a bind.
    bpf_attr attach{};
    attach.target_fd = uint32_t(cgroup);
    attach.attach_bpf_fd = uint32_t(fd);
    attach.attach_type = type;
    attach.attach_flags = BPF_F_ALLOW_MULTI;
    bool attached = bpf(BPF_PROG_ATTACH, attach) == 0;
    int reason = errno;
    close(fd); // the attachment holds the program
    if (!attached) error = std::string("cannot attach the program: ") + strerror(reason);
    return attached;
}

int limit_binds() {
    std::string group = own_cgroup();
    if (group.empty()) {
        fprintf(stderr, "fbcanvas-bind-filter: no cgroup v2 line in /proc/self/cgroup\n");
        return 1;
    }
    if (!group.ends_with(service_group)) {
        fprintf(stderr,
                "fbcanvas-bind-filter: runs in the control group %s, not the service's (%s): "
                "the unit starts it (ExecStartPre=+)\n",
                group.c_str(), std::string(service_group.substr(1)).c_str());
        return 1;
    }
    std::string path = "/sys/fs/cgroup" + group;
    int cgroup = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroup < 0) {
        fprintf(stderr, "fbcanvas-bind-filter: cannot open %s: %s\n", path.c_str(),
                strerror(errno));
        return 1;
    }
    unsigned detached = 0;
    for (const filter &f : filters) {
        std::string error;
        if (!attach(cgroup, f, detached, error)) {
            fprintf(stderr, "fbcanvas-bind-filter: %s filter on %s: %s\n", f.name, group.c_str(),
                    error.c_str());
            close(cgroup);
            return 1;
        }
    }
    close(cgroup);
    printf("fbcanvas-bind-filter: %s may bind UDP port %u only", group.c_str(),
           unsigned(pixel_port));
    if (detached) printf(" (%u earlier programs detached)", detached);
    printf("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string_view argument = argc >= 2 ? argv[1] : "";
    if (argument == "--help" || argument == "-h") {
        printf("usage: fbcanvas-bind-filter\n"
               "  lets the processes of the service's control group (fbcanvas.service, where\n"
               "  it runs) bind UDP port %u only, explicitly or not\n",
               unsigned(pixel_port));
        return 0;
    }
    if (argc != 1) {
        fprintf(stderr, "usage: fbcanvas-bind-filter   (no arguments; --help)\n");
        return 2;
    }
    return limit_binds();
}
