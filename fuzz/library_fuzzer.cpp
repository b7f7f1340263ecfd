// The library's face under random calls: each input is a run of calls (paint, show, fill,
// set_rate, set_refresh, flush, summary, a new canvas) with arguments taken whole from the
// input, on a lone canvas and on a wall of two screens on loopback, one of which refuses. The
// only errors allowed are fbcanvas::error; the sanitizers catch the rest.
#include <fbcanvas/canvas.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A UDP socket on 127.0.0.1 that takes the datagrams and is never read (the kernel drops what
// does not fit); `open` false leaves the port closed, so that sends to it are refused.
uint16_t loopback_port(bool open) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &length);
    if (!open) close(s);
    return ntohs(a.sin_port);
}

struct input {
    const uint8_t *data;
    size_t size;
    template <class T> T take() {
        T v{};
        const size_t n = std::min(size, sizeof v);
        memcpy(&v, data, n);
        data += n, size -= n;
        return v;
    }
    bool empty() const { return size == 0; }
    // A size that is mostly small, sometimes any 32-bit value.
    unsigned side() {
        const uint8_t b = take<uint8_t>();
        return b < 250 ? b % 40 : take<uint32_t>();
    }
    // A place that is mostly near the screen, sometimes any 64-bit value.
    long place() {
        const uint8_t b = take<uint8_t>();
        return b < 200 ? long(b) * 24 - 600 : take<long>();
    }
};

struct world {
    uint16_t port = loopback_port(true);
    std::string wall_path;
    world() {
        char path[] = "/tmp/library-fuzzer-wall-XXXXXX";
        const int fd = mkstemp(path);
        close(fd);
        wall_path = path;
        std::ofstream(wall_path) << "127.0.0.1 " << port << " 0 0 60 40\n"
                                 << "127.0.0.1 " << loopback_port(false) << " 60 0 60 40\n";
    }
    ~world() { unlink(wall_path.c_str()); }
};

// Each input's calls stop sending once it has had 300 ms, so that a slow rate ends too.
std::chrono::steady_clock::time_point deadline;
bool past_deadline() {
    return std::chrono::steady_clock::now() > deadline;
}

fbcanvas::canvas make(const world &w, uint8_t which) {
    fbcanvas::canvas c =
        which & 1 ? fbcanvas::canvas::wall(w.wall_path) : fbcanvas::canvas("127.0.0.1", w.port);
    c.set_rate(1e7);
    c.set_interrupt_check(past_deadline);
    return c;
}

void call(fbcanvas::canvas &c, input &in, const world &w, std::vector<uint8_t> &pixels) {
    switch (in.take<uint8_t>() % 9) {
    case 0:
    case 1: {
        fbcanvas::picture p;
        p.width = in.side(), p.height = in.side();
        const uint8_t kind = in.take<uint8_t>();
        p.layout = kind & 1 ? fbcanvas::layout::rgba : fbcanvas::layout::rgb;
        if (kind & 2) p.layout = fbcanvas::layout(kind >> 2);
        const size_t channels = p.layout == fbcanvas::layout::rgb ? 3 : 4;
        p.stride_bytes = in.take<uint8_t>() % 200;
        // The caller's memory holds every row it claims (when the picture is small enough to
        // hold): the library must not read past it.
        const size_t row = size_t(p.width) * channels;
        const size_t stride = std::max(p.stride_bytes, row);
        const bool small = p.width <= 64 && p.height <= 64;
        if (small && p.height) {
            pixels.assign(stride * (p.height - 1) + row, 0);
            for (size_t i = 0; i < pixels.size(); ++i)
                pixels[i] = in.empty() ? uint8_t(i * 37) : in.take<uint8_t>();
            p.data = pixels.data();
        } else {
            p.data = nullptr;
        }
        const long x = in.place(), y = in.place();
        if (kind & 0x40) {
            c.show(p, x, y);
        } else {
            c.paint(p, x, y);
        }
        break;
    }
    case 2: {
        const long x = in.place(), y = in.place();
        const unsigned width = in.side(), height = in.side();
        const auto k = in.take<uint32_t>();
        c.fill(x, y, width, height,
               {uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16), uint8_t(k >> 24)});
        break;
    }
    case 3: c.set_rate(in.take<double>()); break;
    case 4: c.set_refresh(in.take<double>()); break;
    case 5: c.flush(); break;
    case 6: {
        const fbcanvas::sent_summary s = c.summary();
        if (s.refused > 2) abort(); // at most the lone canvas or the wall's one refusing screen
        break;
    }
    case 7: {
        const uint8_t every = in.take<uint8_t>();
        auto asked = std::make_shared<unsigned>(0);
        c.set_interrupt_check(
            [asked, every] { return past_deadline() || (every && ++*asked % every == 0); });
        break;
    }
    case 8: c = make(w, in.take<uint8_t>()); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static world w;
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    input in{data, size};
    std::optional<fbcanvas::canvas> c;
    try {
        c.emplace(make(w, in.take<uint8_t>()));
    } catch (const fbcanvas::error &) {
        return 0;
    }
    std::vector<uint8_t> pixels;
    for (int calls = 0; calls < 32 && !in.empty(); ++calls) {
        try {
            call(*c, in, w, pixels);
        } catch (const fbcanvas::error &) {
        }
    }
    return 0;
}
