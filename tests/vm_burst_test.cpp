// A burst from the host onto a real framebuffer driver in QEMU: datagrams of every record type and
// of many sizes, runs of equal size sent back to back in one segmented send each (which the
// guest's network card may hand to the server coalesced), must end exactly as the drawing
// protocol's rules say, in the order sent.
#include "batched_send.h"
#include "machine.h"
#include "screen_model.h"
#include "until_exact.h"
#include "wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;
using wire::pixel;

constexpr unsigned width = 640, height = 480;

struct burst {
    std::vector<bytes> datagrams;
    screen_model expected{width, height};

    // Records of `type` for `pixels`, `extra` bytes of a record cut short after them. The model
    // draws what the server must keep: whole records within the first 1152 bytes.
    void add(int type, const std::vector<pixel> &pixels, size_t extra = 0) {
        const size_t size = wire::record_size[size_t(type)];
        bytes d = {uint8_t(type), 0};
        for (const pixel &p : pixels) {
            d.resize(d.size() + size);
            wire::put_record(type, p, d.data() + d.size() - size);
            if (d.size() <= wire::max_datagram) expected.draw(carried(type, p));
        }
        d.insert(d.end(), extra, uint8_t(0xEE));
        datagrams.push_back(std::move(d));
    }
    // A datagram the server must ignore whole.
    void add_ignored(uint8_t type, size_t len) { datagrams.push_back(bytes(len, type)); }
};

// Pixels of the rectangle in screen order, coloured by `colour`.
std::vector<pixel> area(unsigned x0, unsigned y0, unsigned w, unsigned h,
                        const std::function<pixel(unsigned, unsigned)> &colour) {
    std::vector<pixel> pixels;
    for (unsigned y = y0; y < y0 + h; ++y)
        for (unsigned x = x0; x < x0 + w; ++x)
            pixels.push_back(colour(x, y));
    return pixels;
}

// Cuts `pixels` into datagrams of `type` with record counts drawn from `counts`.
void add_in_pieces(burst &b, int type, const std::vector<pixel> &pixels, std::mt19937 &random,
                   std::uniform_int_distribution<size_t> counts, bool partial_records = false) {
    for (size_t i = 0; i < pixels.size();) {
        const size_t n = std::min(counts(random), pixels.size() - i);
        const size_t extra = partial_records ? 1 + i % (wire::record_size[size_t(type)] - 1) : 0;
        b.add(type, {pixels.begin() + long(i), pixels.begin() + long(i + n)}, extra);
        i += n;
    }
}

burst mixed_burst() {
    burst b;
    std::mt19937 random(20261222);
    auto u8 = [](unsigned v) { return uint8_t(v); };
    const size_t full4 = wire::records_per_datagram(4);
    // An opaque type-4 base over the upper half, all full datagrams (runs of one size).
    add_in_pieces(b, 4,
                  area(0, 0, width, 240,
                       [&](unsigned x, unsigned y) {
                           return pixel{uint16_t(x), uint16_t(y), u8(x), u8(y * 2), u8(x ^ y), 255};
                       }),
                  random, std::uniform_int_distribution<size_t>(full4, full4));
    // Type 0 of random lengths over part of it: the later datagram wins.
    add_in_pieces(b, 0,
                  area(0, 20, width, 60,
                       [&](unsigned x, unsigned y) {
                           return pixel{uint16_t(x), uint16_t(y), u8(y * 3), u8(x), 90, 255};
                       }),
                  random, std::uniform_int_distribution<size_t>(1, 164));
    // Type 2 with a record cut short at the end of every datagram.
    add_in_pieces(b, 2,
                  area(100, 100, 440, 60,
                       [&](unsigned x, unsigned y) {
                           return pixel{uint16_t(x), uint16_t(y), 200, u8(x + y), u8(y), 255};
                       }),
                  random, std::uniform_int_distribution<size_t>(100, 191), true);
    // Type 1 opaque and type 3 blended at half over what is there.
    add_in_pieces(b, 1,
                  area(0, 170, 320, 20,
                       [&](unsigned x, unsigned y) {
                           return pixel{uint16_t(x), uint16_t(y), u8(x), 10, u8(y), 255};
                       }),
                  random, std::uniform_int_distribution<size_t>(143, 143));
    add_in_pieces(b, 3,
                  area(200, 150, 300, 40,
                       [&](unsigned x, unsigned y) {
                           return pixel{uint16_t(x), uint16_t(y), 255, 255, u8(x * y), 128};
                       }),
                  random, std::uniform_int_distribution<size_t>(164, 164));
    // Type 5 at alpha 192 along the bottom of the base; type 4 past 1152 bytes, cut.
    add_in_pieces(b, 5,
                  area(0, 200, width, 30,
                       [&](unsigned x, unsigned y) {
                           return pixel{uint16_t(x), uint16_t(y), u8(x & 0xC0),
                                        0x80,        u8(y << 6),  192};
                       }),
                  random, std::uniform_int_distribution<size_t>(full4, full4));
    add_in_pieces(b, 4,
                  area(0, 232, width, 8,
                       [&](unsigned x, unsigned y) {
                           return pixel{uint16_t(x), uint16_t(y), 0xE0, u8(y << 5), 0xC0, 255};
                       }),
                  random, std::uniform_int_distribution<size_t>(300, 300));
    // Type bytes above 5, among the others.
    b.add_ignored(6, 1150);
    b.add_ignored(255, 600);
    return b;
}

class burst_vm : public testing::Test {
  protected:
    vm::machine machine;
    int sock = -1;

    void SetUp() override {
        vm::boot_options options;
        options.image_dir = FBCANVAS_VM_IMAGE;
        options.mode = {"bochs", "bochs", width, height, 32, nullptr};
        std::string error;
        ASSERT_TRUE(machine.start(options, error)) << error;
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in guest{};
        guest.sin_family = AF_INET;
        guest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        guest.sin_port = htons(machine.port());
        ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr *>(&guest), sizeof guest), 0);
    }
    void TearDown() override {
        if (sock >= 0) close(sock);
        machine.stop();
    }

    // Every datagram in order, each run of one size in one segmented send where the kernel takes
    // it, a run of up to 40 back to back every 8 ms (5000 datagrams a second): the emulated guest
    // takes bursts of that size, while QEMU's own host socket drops what a longer one brings.
    void send_all(const std::vector<bytes> &datagrams) {
        bool segmenting = true;
        for (size_t i = 0; i < datagrams.size();) {
            ssize_t n = batched::send_run(sock, std::span(datagrams).subspan(i),
                                          batched::max_datagrams, segmenting);
            if (n > 0)
                i += size_t(n);
            else if (errno != ENOBUFS && errno != EAGAIN)
                ++i; // lost, as on the way; the next send brings it again
            std::this_thread::sleep_for(std::chrono::microseconds(200) * std::max<ssize_t>(n, 1));
        }
    }

    std::optional<vm::screen_image> screenshot() {
        std::string error;
        return machine.screenshot(error);
    }
};

TEST_F(burst_vm, a_burst_of_mixed_types_and_sizes_ends_exactly_on_the_screen) {
    const bool started = machine.wait_for(
        [&](const std::string &) { return machine.serial_lines("stdout: ").size() >= 3; }, 90000);
    ASSERT_TRUE(started) << machine.serial();

    // The guest's network needs a moment after it comes up: a probe pixel until it shows.
    const pixel probe{5, 470, 1, 2, 3, 255};
    bytes probe_datagram = {0, 0};
    probe_datagram.resize(2 + wire::record_size[0]);
    wire::put_record(0, probe, probe_datagram.data() + 2);
    bool reached = false;
    for (auto end = std::chrono::steady_clock::now() + 120s;
         !reached && std::chrono::steady_clock::now() < end;) {
        send(sock, probe_datagram.data(), probe_datagram.size(), 0);
        std::this_thread::sleep_for(100ms);
        auto s = screenshot();
        reached = s && s->width == width && s->at(probe.x, probe.y)[2] == probe.blue;
    }
    ASSERT_TRUE(reached) << "the probe pixel never reached the screen";

    burst b = mixed_burst();
    b.expected.draw(probe);
    vm::screen_image shown;
    auto look = [&]() -> std::optional<comparison> {
        auto image = screenshot();
        if (!image) return std::nullopt;
        shown = std::move(*image);
        if (shown.width != width || shown.height != height)
            return comparison{1, "the screen is " + std::to_string(shown.width) + "x" +
                                     std::to_string(shown.height)};
        return compare({shown.width, shown.height, shown.rgb.data()}, [&](unsigned x, unsigned y) {
            const uint8_t *e = &b.expected.rgb[(size_t(y) * width + x) * 3];
            return std::array<uint8_t, 3>{e[0], e[1], e[2]};
        });
    };
    // Each send repaints the opaque base before the blended layers, so a burst sent again after
    // a loss ends exactly as one that arrived whole.
    resend_outcome outcome = send_until_exact([&] { send_all(b.datagrams); }, look);
    mkdir(FBCANVAS_VM_WORK, 0755);
    vm::write_png(shown, std::string(FBCANVAS_VM_WORK) + "/bochs_32bpp_640x480_mixed_burst.png");
    EXPECT_TRUE(outcome.exact()) << outcome.describe();
    EXPECT_TRUE(machine.running()) << "the VM stopped";
    EXPECT_TRUE(machine.serial_lines("fbcanvas exit status").empty()) << machine.serial();
}

} // namespace
