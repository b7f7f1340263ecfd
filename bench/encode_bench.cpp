// fbcanvas-send's frame encoding: delta against what was sent, each pixel in its cheapest record
// type, datagrams built (sockets excluded), for 1280x720 frames; the sender's peak resident
// memory while it plays a long 1280x720 stream from a pipe; and libfbcanvas's show() of such
// frames, sockets included.
#include "encode.h"
#include "local_ports.h"
#include "wire.h"

#include <fbcanvas/canvas.h>

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr unsigned width = 1280, height = 720;
constexpr size_t frame_bytes = size_t(width) * height * 3;

// A frame of video-like full colours.
std::vector<uint8_t> base_frame() {
    std::vector<uint8_t> f(frame_bytes);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t *p = &f[(size_t(y) * width + x) * 3];
            p[0] = uint8_t(x * 7 + y), p[1] = uint8_t(y * 3 + x / 5), p[2] = uint8_t(x ^ y);
        }
    return f;
}

// `base` with `percent` of its pixels, spread at random, set to another colour.
std::vector<uint8_t> changed_frame(const std::vector<uint8_t> &base, unsigned percent) {
    std::vector<uint8_t> f = base;
    std::mt19937 random(7);
    std::uniform_int_distribution<unsigned> hundred(0, 99);
    for (size_t i = 0; i < frame_bytes; i += 3)
        if (hundred(random) < percent) f[i] ^= 0x5B, f[i + 1] ^= 0x21, f[i + 2] ^= 0x77;
    return f;
}

void encode(benchmark::State &state, unsigned percent) {
    const std::vector<uint8_t> a = base_frame(), b = changed_frame(a, percent);
    frame_encoder encoder(width, height, 0, 0, -1);
    size_t datagrams = 0, bytes = 0;
    wire::datagram_builder out([&](std::span<const uint8_t> d) {
        benchmark::DoNotOptimize(d.data());
        ++datagrams;
        bytes += d.size();
    });
    encoder.encode({width, height, 3, a.data()}, true, out);
    out.flush();
    datagrams = bytes = 0;
    bool odd = false;
    for (auto _ : state) {
        // Each frame differs from the one sent before it in `percent` of its pixels.
        odd = !odd;
        encoder.encode({width, height, 3, (odd ? b : a).data()}, false, out);
        out.flush();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["datagrams/frame"] = double(datagrams) / double(state.iterations());
    state.counters["bytes/frame"] = double(bytes) / double(state.iterations());
}

// The peak resident memory of the program that process `pid` runs now, in KiB (VmHWM), or 0
// once it has ended. Not the rusage of wait4: that counts the copy of this benchmark's own memory
// that the child held between fork and exec.
double peak_resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    return 0;
}

// Plays 600 frames of 1280x720 (10% changed from frame to frame) through a pipe into
// fbcanvas-send, which sends them to a loopback socket that nobody reads; reports its peak
// resident memory, read from the running sender every 5 ms.
void stream_memory(benchmark::State &state) {
    constexpr int frames = 600;
    const std::vector<uint8_t> a = base_frame(), b = changed_frame(a, 10);
    const loopback_socket sink_socket = bind_loopback();
    const int sink = sink_socket.fd;
    const std::string port = std::to_string(sink_socket.port);
    signal(SIGPIPE, SIG_IGN);
    double peak_kib = 0, seconds = 0;
    for (auto _ : state) {
        int in[2];
        if (pipe(in) != 0) break;
        // Closed by the child's exec, so that the watcher below reads the sender's memory only.
        int exec_seen[2];
        if (pipe2(exec_seen, O_CLOEXEC) != 0) break;
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            close(in[0]), close(in[1]);
            execl(FBCANVAS_SEND, FBCANVAS_SEND, "--quiet", "--host", "127.0.0.1", "--port",
                  port.c_str(), "--rate", "1000000", "--fps", "240", "--video", "1280x720",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(exec_seen[1]);
        std::atomic<bool> ended{false};
        std::atomic<double> peak{0};
        std::thread watcher([&] {
            char byte;
            while (read(exec_seen[0], &byte, 1) > 0) {
            }
            close(exec_seen[0]);
            while (!ended.load()) {
                peak.store(std::max(peak.load(), peak_resident_kib(pid)));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        for (int f = 0; f < frames; ++f) {
            const std::vector<uint8_t> &frame = f % 2 ? b : a;
            for (size_t done = 0; done < frame_bytes;) {
                ssize_t n = write(in[1], frame.data() + done, frame_bytes - done);
                if (n <= 0) break;
                done += size_t(n);
            }
        }
        close(in[1]);
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ended.store(true);
        watcher.join();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sender failed");
        peak_kib = peak.load();
    }
    close(sink);
    const double frame_mib = double(frame_bytes) / (1 << 20);
    state.counters["peak_MiB"] = peak_kib / 1024;
    state.counters["target_MiB"] = 4 * frame_mib + 16;
    state.counters["frame_MiB"] = frame_mib;
    state.counters["seconds"] = seconds;
}

// libfbcanvas: canvas::show() of 1280x720 frames that differ in 10% of their pixels, unpaced, to
// a loopback socket that nobody reads (the kernel drops what overflows it). With `gro`, the
// socket takes batched sends whole (UDP_GRO), as the server's does; without, the kernel cuts
// each into its datagrams on the sender's time.
void library_show(benchmark::State &state, bool gro) {
    const std::vector<uint8_t> a = base_frame(), b = changed_frame(a, 10);
    const loopback_socket sink = bind_loopback();
    const int on = 1;
    if (gro && setsockopt(sink.fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) {
        state.SkipWithError("UDP_GRO refused");
        return;
    }
    fbcanvas::canvas canvas("127.0.0.1", sink.port);
    canvas.set_rate(1e7);
    canvas.set_refresh(0);
    canvas.show({width, height, 0, fbcanvas::layout::rgb, a.data()});
    const size_t first = canvas.summary().datagrams;
    bool odd = false;
    for (auto _ : state) {
        odd = !odd;
        canvas.show({width, height, 0, fbcanvas::layout::rgb, (odd ? b : a).data()});
    }
    close(sink.fd);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["datagrams/frame"] =
        double(canvas.summary().datagrams - first) / double(state.iterations());
}

[[maybe_unused]] const bool registered = [] {
    for (bool gro : {false, true})
        benchmark::RegisterBenchmark(gro ? "library/show/1280x720/changed10/gro"
                                         : "library/show/1280x720/changed10",
                                     library_show, gro)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (unsigned percent : {10u, 100u})
        benchmark::RegisterBenchmark(("encode/1280x720/changed" + std::to_string(percent)).c_str(),
                                     encode, percent)
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("stream/1280x720/600frames", stream_memory)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return true;
}();

} // namespace
