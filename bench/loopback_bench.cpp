// End to end over loopback UDP: the server's receive pass (a real socket, the real loop code, a
// memory framebuffer) against a bare receive loop on the same socket, both fed by the same flood
// of full datagrams from sender threads, run alternately.
#include "datagram.h"
#include "memory_screen.h"
#include "wire.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr unsigned width = 1920, height = 1080;
constexpr int sender_threads = 4;
constexpr int rounds = 5;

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

struct flood {
    int receiver = -1;
    uint16_t port = 0;
    std::atomic<bool> running{false};
    std::vector<std::thread> senders;
    std::vector<std::vector<uint8_t>> datagrams;

    flood(int type) {
        // Full type datagrams painting the screen in screen order, opaque.
        std::vector<wire::pixel> pixels;
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x)
                pixels.push_back(wire::quantise(
                    type, {uint16_t(x), uint16_t(y), uint8_t(x), uint8_t(y), uint8_t(x ^ y), 255}));
        datagrams = wire::encode(pixels, type);
        datagrams.pop_back(); // keep only full ones

        receiver = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin6_port);
        timeval tv{0, 200000}; // so that a pass never blocks for ever once the flood stops
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~flood() {
        stop();
        close(receiver);
    }

    void start() {
        running = true;
        for (int t = 0; t < sender_threads; ++t)
            senders.emplace_back([this, t] {
                int s = socket(AF_INET6, SOCK_DGRAM, 0);
                sockaddr_in6 a{};
                a.sin6_family = AF_INET6;
                a.sin6_addr = in6addr_loopback;
                a.sin6_port = htons(port);
                connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
                // Batches of datagrams per system call, so that the senders outrun any receiver.
                constexpr size_t batch = 64;
                std::vector<iovec> vectors(batch);
                std::vector<mmsghdr> messages(batch);
                for (size_t next = size_t(t) * 997; running;) {
                    for (size_t k = 0; k < batch; ++k, ++next) {
                        auto &d = datagrams[next % datagrams.size()];
                        vectors[k] = {d.data(), d.size()};
                        messages[k] = {};
                        messages[k].msg_hdr.msg_iov = &vectors[k];
                        messages[k].msg_hdr.msg_iovlen = 1;
                    }
                    sendmmsg(s, messages.data(), batch, MSG_DONTWAIT);
                }
                close(s);
            });
    }
    void stop() {
        running = false;
        for (std::thread &t : senders)
            t.join();
        senders.clear();
        uint8_t sink[2048];
        while (recv(receiver, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
        }
    }
};

enum class loop { server, floor };

void loopback(benchmark::State &state, int type, loop which) {
    static flood traffic(type);
    memory_screen screen(width, height, 32);
    traffic.start();
    const long drops_before = socket_drops(traffic.port);
    uint8_t buffer[datagram_capacity];
    for (auto _ : state) {
        if (which == loop::server) {
            receive_and_draw(traffic.receiver);
        } else {
            ssize_t len = recv(traffic.receiver, buffer, sizeof buffer, 0);
            benchmark::DoNotOptimize(len);
        }
    }
    const long drops = socket_drops(traffic.port) - drops_before;
    traffic.stop();
    const double per = double(wire::records_per_datagram(type));
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["Mpixel/s"] =
        benchmark::Counter(double(state.iterations()) * per / 1e6, benchmark::Counter::kIsRate);
    state.counters["dropped"] = double(drops);
}

[[maybe_unused]] const bool registered = [] {
    for (int round = 1; round <= rounds; ++round)
        for (loop which : {loop::server, loop::floor}) {
            std::string name = std::string("loopback/type4/32/opaque/screen-order/") +
                               (which == loop::server ? "server" : "floor") + "/round" +
                               std::to_string(round);
            benchmark::RegisterBenchmark(name.c_str(), loopback, 4, which)
                ->MinTime(0.3)
                ->UseRealTime();
        }
    return true;
}();

} // namespace
