// End to end over loopback UDP: the server's receive paths (a real socket, the real loop code, a
// memory framebuffer) against bare receive loops on the same socket set-up, fed by the same flood
// of full datagrams from sender threads, run alternately. Datagrams are counted inside the
// receiving loop, over a window in the steady middle of each flood.
//
// Loops:
//   server      the server as it runs: coalesced receives (UDP_GRO) on one thread, drawn from
//               the ring by another
//   one-thread  coalesced receives drawn in turn on one thread
//   plain       one receive into the 1152-byte buffer, then drawing, on one thread
//   floor       bare receives, one datagram each, into a 1152-byte buffer (no UDP_GRO)
//   gro-floor   bare coalesced receives into a 64 KiB buffer, the segments counted
// Senders: "plain" hand the kernel one datagram per message (sendmmsg), "segmented" a run of 40
// full datagrams per send (UDP_SEGMENT), as fbcanvas-send does.
#include "batched_send.h"
#include "coalesced.h"
#include "datagram.h"
#include "memory_screen.h"
#include "receive_once.h"
#include "receive_ring.h"
#include "wire.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr unsigned width = 1920, height = 1080;
constexpr int sender_threads = 4;

// FBCANVAS_BENCH_ROUNDS alternating rounds (default 3) and FBCANVAS_IDLE_SECONDS of idle
// measurement (default 10); the test suite's run-once sets both low.
int from_environment(const char *name, int otherwise) {
    const char *value = getenv(name);
    return value && atoi(value) > 0 ? atoi(value) : otherwise;
}
const int rounds = from_environment("FBCANVAS_BENCH_ROUNDS", 3);
const int idle_seconds = from_environment("FBCANVAS_IDLE_SECONDS", 10);
constexpr auto warm_up = std::chrono::milliseconds(100);
constexpr auto window = std::chrono::milliseconds(300);

// Datagrams this socket's receive queue has dropped, from /proc/net/udp6.
long socket_drops(uint16_t port) {
    std::ifstream table("/proc/net/udp6");
    std::string line;
    std::getline(table, line);
    char local[128];
    snprintf(local, sizeof local, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, field;
        fields >> slot >> address;
        if (address.size() < 5 || address.compare(address.size() - 5, 5, local) != 0) continue;
        for (int i = 0; i < 10 && fields >> field;)
            ++i;
        long drops = 0;
        fields >> drops;
        return drops;
    }
    return -1;
}

// Full datagrams of `type` painting the screen in screen order, opaque.
const std::vector<std::vector<uint8_t>> &full_datagrams(int type) {
    static std::map<int, std::vector<std::vector<uint8_t>>> cache;
    auto &datagrams = cache[type];
    if (datagrams.empty()) {
        std::vector<wire::pixel> pixels;
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x)
                pixels.push_back(wire::quantise(
                    type, {uint16_t(x), uint16_t(y), uint8_t(x), uint8_t(y), uint8_t(x ^ y), 255}));
        datagrams = wire::encode(pixels, type);
        datagrams.pop_back(); // keep only full ones
    }
    return datagrams;
}

sockaddr_in6 loopback_address(uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    return a;
}

enum class senders { plain, segmented };

// A receiving socket on a port of its own and sender threads flooding it until stopped.
struct flood {
    int receiver = -1;
    uint16_t port = 0;
    long drops_before = 0;
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;

    flood(int type, senders kind, bool coalescing) {
        receiver = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 a = loopback_address(0);
        bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin6_port);
        timeval tv{0, 200000}; // so that no receive blocks for ever once the flood stops
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (coalescing) enable_coalescing(receiver);
        drops_before = socket_drops(port);
        // Built here, before the threads start: the cache is not safe to fill from several.
        const std::vector<std::vector<uint8_t>> &datagrams = full_datagrams(type);
        for (int t = 0; t < sender_threads; ++t)
            threads.emplace_back([this, &datagrams, kind, t] { send(datagrams, kind, t); });
    }
    ~flood() {
        running = false;
        for (std::thread &t : threads)
            t.join();
        close(receiver);
    }
    long drops() const { return socket_drops(port) - drops_before; }

    void send(const std::vector<std::vector<uint8_t>> &datagrams, senders kind, int t) {
        int s = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 a = loopback_address(port);
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        constexpr size_t batch = 40;
        std::vector<iovec> vectors(batch);
        std::vector<mmsghdr> messages(batch);
        bool segmenting = true;
        for (size_t next = size_t(t) * 997 % (datagrams.size() - batch); running;) {
            if (next + batch > datagrams.size()) next = 0;
            std::span<const std::vector<uint8_t>> run(&datagrams[next], batch);
            next += batch;
            if (kind == senders::segmented) {
                batched::send_run(s, run, batch, segmenting);
                continue;
            }
            for (size_t k = 0; k < batch; ++k) {
                vectors[k] = {const_cast<uint8_t *>(run[k].data()), run[k].size()};
                messages[k] = {};
                messages[k].msg_hdr.msg_iov = &vectors[k];
                messages[k].msg_hdr.msg_iovlen = 1;
            }
            sendmmsg(s, messages.data(), batch, MSG_DONTWAIT);
        }
        close(s);
    }
};

enum class loop { server, one_thread, plain, floor, gro_floor };
const char *loop_names[] = {"server", "one-thread", "plain", "floor", "gro-floor"};

// Datagrams one pass of `which` takes from `sock`.
size_t one_pass(loop which, int sock) {
    static uint8_t buffer[coalesced_capacity];
    size_t segment = 0;
    switch (which) {
    case loop::server: return draw_next_received();
    case loop::one_thread: return receive_and_draw_in_turn(sock, true);
    case loop::plain: receive_and_draw(sock); return 1;
    case loop::floor: return recv(sock, buffer, datagram_capacity, 0) >= 0 ? 1 : 0;
    case loop::gro_floor: {
        ssize_t len = receive_coalesced(sock, buffer, segment);
        if (len <= 0) return len < 0 ? 0 : 1;
        return segment ? (size_t(len) + segment - 1) / segment : 1;
    }
    }
    return 0;
}

// Runs `which` until `until`, returning the datagrams it took.
size_t run_until(loop which, int sock, clock_type::time_point until) {
    size_t count = 0;
    while (clock_type::now() < until)
        count += one_pass(which, sock);
    return count;
}

void loopback(benchmark::State &state, int type, senders kind, loop which) {
    memory_screen screen(width, height, 32);
    const bool coalescing =
        which == loop::server || which == loop::one_thread || which == loop::gro_floor;
    flood traffic(type, kind, coalescing);
    if (which == loop::server) start_receiving(traffic.receiver, coalescing);
    size_t count = 0;
    double seconds = 0;
    for (auto _ : state) {
        run_until(which, traffic.receiver, clock_type::now() + warm_up);
        const auto start = clock_type::now();
        count = run_until(which, traffic.receiver, start + window);
        seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        state.SetIterationTime(seconds);
    }
    if (which == loop::server) stop_receiving();
    state.SetItemsProcessed(int64_t(count));
    state.counters["Mpixel/s"] =
        double(count) * double(wire::records_per_datagram(type)) / seconds / 1e6;
    state.counters["dropped"] = double(traffic.drops());
}

// How fast one sender thread hands full type-4 datagrams to the kernel, one per send or 40 per
// segmented send, towards a socket that nobody reads.
void sender_rate(benchmark::State &state, bool segmented) {
    const auto &datagrams = full_datagrams(4);
    int receiver = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a = loopback_address(0);
    bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &length);
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    bool segmenting = segmented;
    size_t count = 0, next = 0;
    for (auto _ : state) {
        if (next + batched::max_datagrams > datagrams.size()) next = 0;
        ssize_t n = batched::send_run(s, std::span(&datagrams[next], batched::max_datagrams),
                                      batched::max_datagrams, segmenting);
        if (n > 0) count += size_t(n), next += size_t(n);
    }
    state.SetItemsProcessed(int64_t(count));
    state.counters["segmenting"] = segmenting;
    close(s);
    close(receiver);
}

// CPU time of the whole process (both server threads) while the server waits for traffic that
// does not come, as a share of one core.
void idle_cpu(benchmark::State &state) {
    memory_screen screen(width, height, 32);
    int receiver = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a = loopback_address(0);
    bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &length);
    timeval tv{0, 200000}; // for stop_receiving alone; see below
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const std::vector<uint8_t> one = {0, 0, 1, 0, 1, 0, 9, 9, 9};
    double share = 0;
    for (auto _ : state) {
        // The timeout above would wake the receiver five times a second; the server's socket has
        // none, so the receiver here is measured as the server runs: blocked in the receive.
        timeval none{0, 0};
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        start_receiving(receiver, enable_coalescing(receiver));
        ::send(s, one.data(), one.size(), 0);
        draw_next_received();
        timespec cpu0, cpu1;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        const auto start = clock_type::now();
        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
            ::send(s, one.data(), one.size(), 0);
        });
        draw_next_received(); // sleeps until the waker sends
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
        waker.join();
        share =
            (double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9) / wall;
        state.SetIterationTime(wall);
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(s, one.data(), one.size(), 0); // wakes the receive so that it sees the timeout
        stop_receiving();
    }
    state.counters["cpu %"] = share * 100;
    close(s);
    close(receiver);
}

[[maybe_unused]] const bool registered = [] {
    auto add = [](const std::string &name, auto &&...args) {
        benchmark::RegisterBenchmark(name.c_str(), args...)
            ->Iterations(1)
            ->Repetitions(1)
            ->UseManualTime();
    };
    for (int round = 1; round <= rounds; ++round) {
        const std::string r = "/round" + std::to_string(round);
        for (int type = 0; type <= 5; ++type)
            for (loop which :
                 {loop::server, loop::one_thread, loop::plain, loop::floor, loop::gro_floor})
                add("loopback/plain/type" + std::to_string(type) + "/" + loop_names[int(which)] + r,
                    loopback, type, senders::plain, which);
        for (loop which :
             {loop::server, loop::one_thread, loop::plain, loop::floor, loop::gro_floor})
            add(std::string("loopback/segmented/type4/") + loop_names[int(which)] + r, loopback, 4,
                senders::segmented, which);
    }
    for (bool segmented : {false, true})
        benchmark::RegisterBenchmark(segmented ? "sender/segmented/type4" : "sender/plain/type4",
                                     sender_rate, segmented)
            ->MinTime(0.3)
            ->UseRealTime();
    add("idle/server", idle_cpu);
    return true;
}();

} // namespace
