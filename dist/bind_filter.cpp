// fbcanvas-bind-filter: lets the processes of the service's control group bind nothing but UDP
// port 5005. The service runs it as root before the canvas starts; it attaches two small cgroup
// BPF programs (IPv4 and IPv6 bind) to the control group it runs in, so that any later bind() in
// that group to another port, or to 5005 over TCP, fails with EPERM.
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
constexpr bpf_insn unless_equal(int32_t value, int16_t skip) { // if r2 != value: skip ahead
    return {BPF_JMP | BPF_JNE | BPF_K, 2, 0, skip, value};
}
constexpr bpf_insn result(int32_t value) {
    return {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, value};
}
constexpr bpf_insn leave() {
    return {BPF_JMP | BPF_EXIT, 0, 0, 0, 0};
}

// 1 lets the bind go ahead, 0 refuses it (EPERM). `user_port` holds the port in network order.
const std::array<bpf_insn, 10> program = {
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

bool attach(int cgroup, bpf_attach_type type, unsigned &detached, std::string &error) {
    if (!detach_earlier(cgroup, type, detached, error)) return false;
    static const char license[] = "GPL";
    bpf_attr load{};
    load.prog_type = BPF_PROG_TYPE_CGROUP_SOCK_ADDR;
    load.expected_attach_type = type;
    load.insns = uint64_t(uintptr_t(program.data()));
    load.insn_cnt = program.size();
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
    std::string path = "/sys/fs/cgroup" + group;
    int cgroup = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroup < 0) {
        fprintf(stderr, "fbcanvas-bind-filter: cannot open %s: %s\n", path.c_str(),
                strerror(errno));
        return 1;
    }
    unsigned detached = 0;
    for (auto [type, name] :
         {std::pair{BPF_CGROUP_INET4_BIND, "IPv4"}, std::pair{BPF_CGROUP_INET6_BIND, "IPv6"}}) {
        std::string error;
        if (!attach(cgroup, type, detached, error)) {
            fprintf(stderr, "fbcanvas-bind-filter: %s bind filter on %s: %s\n", name, group.c_str(),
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
               "  lets the processes of its own control group bind UDP port %u only\n",
               unsigned(pixel_port));
        return 0;
    }
    if (argc != 1) {
        fprintf(stderr, "usage: fbcanvas-bind-filter   (no arguments; --help)\n");
        return 2;
    }
    return limit_binds();
}
