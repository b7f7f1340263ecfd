// Coalesced receives split into datagrams, and the ring between receiving and drawing.
#include "batched_send.h"
#include "coalesced.h"
#include "datagram.h"
#include "local_ports.h"
#include "loopback_pair.h"
#include "memory_screen.h"
#include "receive_ring.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using bytes = std::vector<uint8_t>;
constexpr unsigned width = 1024, height = 64;

struct drawn_pixel {
    unsigned x, y;
    uint8_t red, green, blue;
};

// A screen as the protocol says it must look: starts black, pixels stored as given.
struct expected_screen {
    std::vector<uint8_t> bgr = std::vector<uint8_t>(size_t(width) * height * 3, 0);
    void draw(const drawn_pixel &p) {
        uint8_t *q = &bgr[(size_t(p.y) * width + p.x) * 3];
        q[0] = p.blue, q[1] = p.green, q[2] = p.red;
    }
};

// How many pixels of `s` differ from `e`, and where the first one is.
std::string differences(memory_screen &s, const expected_screen &e) {
    size_t wrong = 0;
    std::string first;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const uint8_t *q = &e.bgr[(size_t(y) * width + x) * 3];
            if (s.bgr(x, y) == std::array<uint8_t, 3>{q[0], q[1], q[2]}) continue;
            if (wrong++ == 0)
                first = " (first at " + std::to_string(x) + "," + std::to_string(y) + ": shown " +
                        std::to_string(s.bgr(x, y)[2]) + "," + std::to_string(s.bgr(x, y)[1]) +
                        "," + std::to_string(s.bgr(x, y)[0]) + ", expected " +
                        std::to_string(q[2]) + "," + std::to_string(q[1]) + "," +
                        std::to_string(q[0]) + ")";
        }
    return wrong ? std::to_string(wrong) + " pixels wrong" + first : "";
}

// One datagram of `len` bytes of type `type` (0, 1, 2 or 4; any other type byte gets type-0
// records), records for pixels first, first + 1, ... in screen order, the last record cut where
// `len` ends. Writes the pixels a server must draw of it, after cutting it to 1152 bytes, into
// `expected`.
bytes datagram(unsigned type, size_t len, unsigned first, expected_screen &expected) {
    static constexpr size_t sizes[] = {7, 8, 6, 7, 4, 4};
    const size_t size = type <= 5 ? sizes[type] : 7;
    bytes d = {uint8_t(type), 0x5A};
    for (unsigned k = first; d.size() < len; ++k) {
        const unsigned x = k % width, y = k / width;
        const uint8_t c = uint8_t(k * 37 + type);
        bytes r;
        if (type == 2 || type == 4)
            r = {uint8_t(x), uint8_t((x >> 8) << 4 | (y & 0x0F)), uint8_t(y >> 4)};
        else
            r = {uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8)};
        if (type == 4)
            r.push_back(c);
        else
            r.insert(r.end(), {c, uint8_t(c ^ 0x55), uint8_t(k)});
        if (type == 1) r.push_back(255);
        const bool whole = d.size() + size <= len;
        const bool kept = d.size() + size <= datagram_capacity;
        d.insert(d.end(), r.begin(), r.end());
        if (!whole || !kept || type > 5) continue;
        if (type == 4) // 3-3-2 bits moved to the top of each channel
            expected.draw(
                {x, y, uint8_t(c & 0xE0), uint8_t((c << 3) & 0xE0), uint8_t((c << 6) & 0xC0)});
        else
            expected.draw({x, y, c, uint8_t(c ^ 0x55), uint8_t(k)});
    }
    d.resize(len);
    return d;
}

struct segment_shape {
    unsigned type;
    size_t len;
};

struct split_row {
    const char *name;
    size_t segment; // as the control message gives it; 0 for none
    std::vector<segment_shape> datagrams;
};

void PrintTo(const split_row &row, std::ostream *os) {
    *os << row.name;
}

const split_row split_rows[] = {
    {"segment_1152", 1152, {{0, 1152}, {0, 1152}, {0, 1152}}},
    {"segment_1150_full_type4", 1150, {{4, 1150}, {4, 1150}, {4, 1150}, {4, 1150}}},
    {"segment_1000", 1000, {{2, 1000}, {2, 1000}, {2, 1000}}},
    {"segment_6", 6, std::vector<segment_shape>(40, {4, 6})},
    {"last_segment_shorter", 1150, {{4, 1150}, {4, 1150}, {4, 301}}},
    {"last_segment_of_one_byte", 1000, {{2, 1000}, {2, 1}}},
    {"segment_above_1152_cut", 1400, {{4, 1400}, {4, 1400}, {4, 900}}},
    {"segment_at_the_largest_udp_size", 65507, {{4, 65507}}},
    {"one_datagram_without_control_message", 0, {{4, 3000}}},
    {"partial_record_in_every_segment", 1001, {{1, 1001}, {1, 1001}, {0, 1001}, {2, 1001}}},
    {"each_segment_has_its_own_type_byte", 1150, {{0, 1150}, {6, 1150}, {4, 1150}, {255, 1150}}},
    {"segments_of_header_only", 2, {{0, 2}, {4, 2}, {1, 2}}},
};

class coalesced_split : public testing::TestWithParam<split_row> {};

TEST_P(coalesced_split, draws_each_segment_as_one_datagram) {
    const split_row &row = GetParam();
    memory_screen s(width, height, 32);
    expected_screen expected;
    bytes buffer;
    unsigned next = 0;
    for (const segment_shape &d : row.datagrams) {
        bytes one = datagram(d.type, d.len, next, expected);
        buffer.insert(buffer.end(), one.begin(), one.end());
        next += 300; // so that no two datagrams share a pixel
    }

    const size_t count = draw_segments(buffer.data(), buffer.size(), row.segment);

    EXPECT_EQ(count, row.datagrams.size()) << "datagrams found in the receive";
    EXPECT_EQ(differences(s, expected), "");
    EXPECT_TRUE(s.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(rows, coalesced_split, testing::ValuesIn(split_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- over loopback: coalesced receives, and the ring ----

// Sends `datagrams` as one segmented send (all of the first one's size, the last one may be
// shorter). False where the kernel does not segment.
bool send_segmented(int sock, const std::vector<bytes> &datagrams) {
    bool segmenting = true;
    return batched::send_run(sock, datagrams, datagrams.size(), segmenting) ==
               ssize_t(datagrams.size()) &&
           segmenting;
}

class loopback_receive : public loopback_pair {
  protected:
    void SetUp() override {
        loopback_pair::SetUp();
        if (HasFatalFailure()) return;
        timeval tv{0, 100000}; // lets stop_receiving end the receiving thread
        setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(connect(client, bound.where(), bound.length), 0);
    }

    // Three datagrams of type 4 whose records fill `expected`: two full, one shorter.
    static std::vector<bytes> three_datagrams(expected_screen &expected) {
        return {datagram(4, 1150, 0, expected), datagram(4, 1150, 300, expected),
                datagram(4, 500, 600, expected)};
    }
};

TEST_F(loopback_receive, a_segmented_send_arrives_as_one_receive_with_its_segment_size) {
    if (!enable_coalescing(server)) GTEST_SKIP() << "this kernel does not coalesce UDP";
    expected_screen expected;
    const std::vector<bytes> sent = three_datagrams(expected);
    if (!send_segmented(client, sent)) GTEST_SKIP() << "this kernel does not segment UDP";
    bytes buffer(coalesced_capacity);
    size_t segment = 0;
    ssize_t len = receive_coalesced(server, buffer, segment);
    EXPECT_EQ(len, 2800);
    EXPECT_EQ(segment, 1150u);
}

TEST_F(loopback_receive, without_coalescing_a_segmented_send_arrives_as_separate_datagrams) {
    expected_screen expected;
    const std::vector<bytes> sent = three_datagrams(expected);
    if (!send_segmented(client, sent)) GTEST_SKIP() << "this kernel does not segment UDP";
    bytes buffer(coalesced_capacity);
    for (const bytes &d : sent) {
        size_t segment = 99;
        ssize_t len = receive_coalesced(server, buffer, segment);
        EXPECT_EQ(len, ssize_t(d.size()));
        EXPECT_EQ(segment, 0u);
        EXPECT_TRUE(std::equal(d.begin(), d.end(), buffer.begin()));
    }
}

// A burst of datagrams that each paint the same run of pixels in a colour of their own: when
// they are drawn in the order sent, the last one shows everywhere. Sent once per send, or as
// segmented runs, into the ring with and without coalescing.
struct ring_row {
    const char *name;
    bool coalescing, segmented;
};

void PrintTo(const ring_row &row, std::ostream *os) {
    *os << row.name;
}

class ring_order : public loopback_receive, public testing::WithParamInterface<ring_row> {};

TEST_P(ring_order, the_last_datagram_of_a_burst_wins) {
    const ring_row &row = GetParam();
    memory_screen s(width, height, 32);
    const bool coalescing = row.coalescing && enable_coalescing(server);
    ASSERT_TRUE(start_receiving(server, coalescing));

    // 200 type-0 datagrams of 164 records for pixels 0 to 163 of line 5, colour k for datagram
    // k: more than the ring holds, so that the receiver also waits for the drawer.
    constexpr unsigned burst = 200, records = 164;
    std::vector<bytes> sent;
    for (unsigned k = 0; k < burst; ++k) {
        bytes d = {0, 0};
        for (unsigned x = 0; x < records; ++x)
            d.insert(d.end(), {uint8_t(x), 0, 5, 0, uint8_t(k), uint8_t(k >> 8), 7});
        sent.push_back(d);
    }
    expected_screen expected;
    for (unsigned x = 0; x < records; ++x)
        expected.draw({x, 5, uint8_t(burst - 1), uint8_t((burst - 1) >> 8), 7});

    // Whatever the loopback drops is sent again, whole bursts at a time, until the screen is
    // exact or a generous deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string wrong;
    bool segmenting = true;
    do {
        // Sent beside the drawing, as a server is fed, with a breath every 40 datagrams.
        std::thread sender([&] {
            for (size_t k = 0; k < sent.size();) {
                const size_t n = std::min<size_t>(40, sent.size() - k);
                if (row.segmented)
                    segmenting = segmenting && send_segmented(client, {sent.begin() + long(k),
                                                                       sent.begin() + long(k + n)});
                else
                    for (size_t i = k; i < k + n; ++i)
                        send(client, sent[i].data(), sent[i].size(), 0);
                k += n;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto quiet_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(200))
            if (draw_received_if_any() > 0) quiet_since = std::chrono::steady_clock::now();
        sender.join();
        while (draw_received_if_any() > 0) {
        }
        wrong = differences(s, expected);
    } while (!wrong.empty() && segmenting && std::chrono::steady_clock::now() < deadline);
    if (!segmenting) {
        stop_receiving();
        GTEST_SKIP() << "this kernel does not segment UDP";
    }
    stop_receiving();
    EXPECT_EQ(wrong, "");
}

const ring_row ring_rows[] = {
    {"one_per_send", false, false},
    {"one_per_send_coalescing", true, false},
    {"segmented_runs", false, true},
    {"segmented_runs_coalescing", true, true},
};

INSTANTIATE_TEST_SUITE_P(rows, ring_order, testing::ValuesIn(ring_rows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(loopback_receive, the_ring_keeps_every_receive_while_the_drawer_is_busy) {
    memory_screen s(width, height, 24);
    ASSERT_TRUE(start_receiving(server, false));
    // 60 datagrams, each painting pixels of its own, sent while nothing is drawn: the ring takes
    // what it holds, the receiver waits, and the rest waits in the socket's buffer.
    expected_screen expected;
    std::vector<bytes> sent;
    for (unsigned k = 0; k < 60; ++k)
        sent.push_back(datagram(2, 200, k * 40, expected));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string wrong;
    do {
        for (const bytes &d : sent)
            send(client, d.data(), d.size(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto quiet_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(200))
            if (draw_received_if_any() > 0) quiet_since = std::chrono::steady_clock::now();
        wrong = differences(s, expected);
    } while (!wrong.empty() && std::chrono::steady_clock::now() < deadline);
    stop_receiving();
    EXPECT_EQ(wrong, "");
}

TEST_F(loopback_receive, receiving_and_drawing_in_turn_splits_a_coalesced_receive) {
    if (!enable_coalescing(server)) GTEST_SKIP() << "this kernel does not coalesce UDP";
    memory_screen s(width, height, 32);
    expected_screen expected;
    const std::vector<bytes> sent = {datagram(4, 1150, 0, expected),
                                     datagram(2, 1150, 300, expected),
                                     datagram(0, 1150, 600, expected)};
    if (!send_segmented(client, sent)) GTEST_SKIP() << "this kernel does not segment UDP";
    EXPECT_EQ(receive_and_draw_in_turn(server, true), 3u);
    EXPECT_EQ(differences(s, expected), "");
}

} // namespace
