// Batched sends: runs of datagrams handed to the kernel in one segmented send, the fall-back to
// one datagram per send, and fbcanvas-send's batching and pacing seen from a receiving socket.
#include "batched_send.h"
#include "local_ports.h"
#include "loopback_reader.h"
#include "pacer.h"
#include "run_process.h"
#include "transport.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

using bytes = std::vector<uint8_t>;

// ---- which datagrams go together ----

struct run_row {
    const char *name;
    std::vector<size_t> sizes;
    size_t expected;
};

void PrintTo(const run_row &row, std::ostream *os) {
    *os << row.name;
}

std::vector<size_t> forty_and(size_t last) {
    std::vector<size_t> sizes(40, 1150);
    sizes.push_back(last);
    return sizes;
}

const run_row run_rows[] = {
    {"fifty_equal_make_a_run_of_40", std::vector<size_t>(50, 1150), 40},
    {"forty_equal", std::vector<size_t>(40, 1150), 40},
    {"a_shorter_last_one_joins", {1150, 1150, 500, 1150}, 3},
    {"a_shorter_one_after_forty_waits", forty_and(500), 40},
    {"a_longer_one_ends_the_run", {1000, 1000, 1150}, 2},
    {"two_shorter_ones_only_the_first_joins", {1150, 500, 500}, 2},
    {"one", {700}, 1},
    {"none", {}, 0},
    {"an_empty_datagram_goes_alone", {0, 0, 0}, 1},
    {"an_empty_one_does_not_join", {1150, 0}, 1},
};

class batched_run : public testing::TestWithParam<run_row> {};

TEST_P(batched_run, takes_datagrams_of_one_size_and_one_shorter_last) {
    std::vector<bytes> datagrams;
    for (size_t size : GetParam().sizes)
        datagrams.emplace_back(size, uint8_t(4));
    EXPECT_EQ(batched::run_length(datagrams), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(rows, batched_run, testing::ValuesIn(run_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- over loopback ----

struct arrival {
    std::chrono::nanoseconds at;
    bytes datagram;
    size_t segment; // of the receive it came in; 0 when it came alone
};

// A receiving socket on 127.0.0.1 that records every datagram with the kernel's time of arrival,
// splitting coalesced receives itself.
class receiver : public testing::Test {
  protected:
    int sock = -1;
    loopback_socket bound;
    std::vector<arrival> arrivals;
    std::atomic<size_t> arrived{0}; // receives so far, for a test waiting on the first
    bool stamped = false; // the kernel gave arrival times (an emulator may not pass them on)
    std::vector<uint8_t> receive_buffer = std::vector<uint8_t>(65536);
    loopback_reader reader;

    void listen(bool coalescing) {
        bound = bind_loopback(AF_INET, SOCK_DGRAM, 8 << 20);
        sock = bound.fd;
        ASSERT_GE(sock, 0);
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        if (coalescing) setsockopt(sock, SOL_UDP, UDP_GRO, &on, sizeof on);
        reader.start(sock, [this](int) { read_one(); });
    }
    void read_one() {
        std::vector<uint8_t> &buffer = receive_buffer;
        iovec data{buffer.data(), buffer.size()};
        alignas(cmsghdr) uint8_t control[256];
        msghdr m{};
        m.msg_iov = &data;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock, &m, 0);
        if (n < 0) return;
        timespec at{};
        int segment = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                memcpy(&at, CMSG_DATA(c), sizeof at);
                stamped = stamped || at.tv_sec != 0;
            }
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
                memcpy(&segment, CMSG_DATA(c), sizeof segment);
        }
        const auto when = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
        const size_t step = segment > 0 ? size_t(segment) : size_t(n);
        for (size_t o = 0; o < size_t(n) || o == 0; o += std::max<size_t>(step, 1)) {
            const size_t len = std::min(step, size_t(n) - o);
            arrivals.push_back({when, bytes(&buffer[o], &buffer[o] + len), size_t(segment)});
            if (n == 0) break;
        }
        ++arrived;
    }
    void finish() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reader.stop();
    }
    // Forgets what came and reads again, for one more attempt.
    void listen_again() {
        finish();
        arrivals.clear();
        arrived = 0;
        reader.start(sock, [this](int) { read_one(); });
    }
    void TearDown() override {
        finish();
        close(sock);
    }
    int connected_sender() {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        connect(s, bound.where(), bound.length);
        return s;
    }
};

std::vector<bytes> numbered(size_t count, size_t size, size_t last_size) {
    std::vector<bytes> datagrams;
    for (size_t i = 0; i < count; ++i) {
        bytes d(i + 1 == count ? last_size : size);
        for (size_t k = 0; k < d.size(); ++k)
            d[k] = uint8_t(i * 7 + k);
        datagrams.push_back(d);
    }
    return datagrams;
}

class batched_send : public receiver {
    void SetUp() override { listen(false); }
};

TEST_F(batched_send, a_run_arrives_as_separate_datagrams_in_order) {
    const auto sent = numbered(25, 1150, 301);
    const int s = connected_sender();
    bool segmenting = true;
    size_t done = 0;
    while (done < sent.size()) {
        ssize_t n =
            batched::send_run(s, std::span(sent).subspan(done), batched::max_datagrams, segmenting);
        ASSERT_GT(n, 0) << strerror(errno);
        done += size_t(n);
    }
    close(s);
    finish();
    ASSERT_EQ(arrivals.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(arrivals[i].datagram, sent[i]) << "datagram " << i;
}

TEST_F(batched_send, a_limit_caps_the_run) {
    const auto sent = numbered(10, 600, 600);
    const int s = connected_sender();
    bool segmenting = true;
    EXPECT_EQ(batched::send_run(s, sent, 3, segmenting), 3);
    close(s);
    finish();
    EXPECT_EQ(arrivals.size(), 3u);
}

TEST_F(batched_send, where_the_kernel_refuses_to_segment_one_datagram_goes_per_send) {
    // A socket without UDP checksums cannot have the kernel segment for it (EINVAL).
    const int s = connected_sender();
    int on = 1;
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    const auto sent = numbered(5, 1150, 1150);
    bool segmenting = true;
    EXPECT_EQ(batched::send_run(s, sent, batched::max_datagrams, segmenting), 1);
    EXPECT_FALSE(segmenting);
    EXPECT_EQ(batched::send_run(s, std::span(sent).subspan(1), batched::max_datagrams, segmenting),
              1);
    close(s);
    finish();
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].datagram, sent[0]);
    EXPECT_EQ(arrivals[1].datagram, sent[1]);
}

// ---- the pacer, admitting several at once ----

TEST(pacer_batches, admits_no_more_than_the_burst_beyond_the_rate_over_any_stretch) {
    const double rate = 20000, burst = 40;
    pacer pace(rate, burst);
    // For each datagram, a time before its admission and one after: it was admitted between.
    std::vector<std::chrono::nanoseconds> before, after;
    size_t largest = 0;
    const auto end = clock_type::now() + std::chrono::milliseconds(200);
    while (clock_type::now() < end) {
        const auto asked = clock_type::now().time_since_epoch();
        const size_t n = pace.wait_for_some(40);
        const auto given = clock_type::now().time_since_epoch();
        ASSERT_GE(n, 1u);
        largest = std::max(largest, n);
        before.insert(before.end(), n, asked);
        after.insert(after.end(), n, given);
        // Now and then slower than the rate, as a busy sender is.
        if (after.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(900));
    }
    EXPECT_EQ(largest, 40u) << "the full bucket at the start goes in one batch";
    // Datagrams k to j were admitted within after[j] - before[k] at most.
    double most = 0;
    for (size_t i = 0, j = 0; j < after.size(); ++j) {
        while (after[j] - before[i] > std::chrono::milliseconds(50))
            ++i;
        for (size_t k = i; k <= j; ++k)
            most = std::max(most,
                            double(j - k + 1) -
                                rate * std::chrono::duration<double>(after[j] - before[k]).count());
    }
    EXPECT_LE(most, burst + 1);
}

// ---- fbcanvas-send: what arrives, and how fast ----

struct pacing_row {
    const char *name;
    double rate;
};

void PrintTo(const pacing_row &row, std::ostream *os) {
    *os << row.name;
}

class sender_pacing : public receiver, public testing::WithParamInterface<pacing_row> {
    void SetUp() override { listen(true); }
};

// True when this kernel takes a segmented send (on a socket of its own).
bool kernel_segments() {
    loopback_socket self = bind_loopback();
    const int s = self.fd;
    connect(s, self.where(), self.length);
    const auto two = numbered(2, 100, 100);
    bool segmenting = true;
    const bool sent = batched::send_run(s, two, 2, segmenting) == 2;
    close(s);
    return sent && segmenting;
}

// The most datagrams that arrived within any stretch of time, beyond what `rate` allows for
// that stretch.
double most_ahead(const std::vector<arrival> &arrivals, double rate) {
    double most = 0;
    for (size_t i = 0; i < arrivals.size(); ++i)
        for (size_t j = i; j < arrivals.size(); ++j) {
            const double seconds =
                std::chrono::duration<double>(arrivals[j].at - arrivals[i].at).count();
            most = std::max(most, double(j - i + 1) - rate * seconds);
        }
    return most;
}

// The same for what the sender's pacer admitted, whatever the machine's lateness: a send held up
// between its admission and the kernel (the sender stopped, or not scheduled) arrives late, on
// top of what is admitted after it, so the stretch that a send starts is counted from the arrival
// of the send before it, which came before the pacer admitted it. (The datagrams of one send
// arrive together, at one time; the first send has no such mark and starts no stretch.)
double most_admitted_ahead(const std::vector<arrival> &arrivals, double rate) {
    double most = 0;
    for (size_t i = 1; i < arrivals.size(); ++i) {
        if (arrivals[i].at == arrivals[i - 1].at) continue;
        for (size_t j = i; j < arrivals.size(); ++j) {
            const double seconds =
                std::chrono::duration<double>(arrivals[j].at - arrivals[i - 1].at).count();
            most = std::max(most, double(j - i + 1) - rate * seconds);
        }
    }
    return most;
}

TEST_P(sender_pacing, every_datagram_arrives_and_no_stretch_of_time_passes_the_rate) {
    const pacing_row &row = GetParam();
    // At most one batched send's worth (40) beyond the rate over any stretch of time; one more
    // for rounding, and what the rate allows in 50 us, for the arrival times lag the sender's
    // own clock by a varying few microseconds (longer for a long run).
    const double limit = 41.0 + row.rate * 50e-6;
    // What the pacer admitted keeps the bound on every run; the arrivals themselves keep it on a
    // run that the machine did not hold up, which a few attempts find on a loaded machine.
    double ahead = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) listen_again();
        // 160x120 opaque full colours: 19200 type-2 pixels, 191 to a datagram.
        process_outcome o = run_process(
            {FBCANVAS_SEND, "--host", "127.0.0.1", "--port", std::to_string(bound.port), "--rate",
             std::to_string(row.rate), "--quiet", "--fill", "160x120:ff0000"});
        finish();
        ASSERT_EQ(o.status, 0) << o.err;
        const size_t expected = (19200 + 190) / 191;
        ASSERT_EQ(arrivals.size(), expected);
        size_t coalesced = 0;
        for (const arrival &a : arrivals) {
            EXPECT_EQ(a.datagram[0], 2);
            coalesced += a.segment > 0;
        }
        if (row.rate >= 1e6 && kernel_segments()) {
            EXPECT_GT(coalesced, 0u) << "no datagram came in a segmented run";
        }
        if (!stamped) GTEST_SKIP() << "no arrival times from the kernel (under an emulator?)";
        EXPECT_LE(most_admitted_ahead(arrivals, row.rate), limit);
        ahead = most_ahead(arrivals, row.rate);
        if (ahead <= limit) break;
    }
#ifndef FBCANVAS_SANITIZED
    // A sanitizer build's sender is slowed unevenly; the bound on what it admitted above holds
    // there, the arrival times of the kernel do not keep its pace.
    EXPECT_LE(ahead, limit) << "as they arrived, in each of 3 runs";
#endif
}

// Where the longest time between two datagrams that arrived one after the other ends: the index
// of the second (0 when fewer than two arrived).
size_t after_longest_gap(const std::vector<arrival> &arrivals) {
    size_t after = 0;
    for (size_t i = 1; i < arrivals.size(); ++i)
        if (arrivals[i].at - arrivals[i - 1].at >
            arrivals[after].at - arrivals[after - (after > 0)].at)
            after = i;
    return after;
}

TEST_F(sender_pacing, a_sender_held_up_does_not_make_up_for_lost_time) {
    // 1006 datagrams at 5000 a second, about 0.2 s, stopped for 100 ms once it is sending.
    // Catching up afterwards would send 500 datagrams back to back.
    using namespace std::chrono_literals;
    const double rate = 5000;
    constexpr auto held = 100ms;
    const std::string port = std::to_string(bound.port);
    const std::string rate_text = std::to_string(rate);
    // On a loaded machine this test may see the first datagram so late that the sender has
    // finished before it is stopped: then it tries again.
    bool held_while_sending = false;
    for (int attempt = 0; attempt < 5 && !held_while_sending; ++attempt) {
        if (attempt > 0) listen_again();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            execl(FBCANVAS_SEND, FBCANVAS_SEND, "--host", "127.0.0.1", "--port", port.c_str(),
                  "--rate", rate_text.c_str(), "--quiet", "--fill", "640x300:ff0000", nullptr);
            _exit(127);
        }
        // However long the start takes, the sender is stopped only once it is sending.
        for (auto end = std::chrono::steady_clock::now() + 60s;
             arrived == 0 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(1ms);
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(held);
        kill(pid, SIGCONT);
        int status = 0;
        waitpid(pid, &status, 0);
        finish();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_FALSE(arrivals.empty()) << "nothing arrived";
        // Without arrival times there is no telling when it was stopped: one attempt is all.
        const size_t after = after_longest_gap(arrivals);
        held_while_sending =
            !stamped || (after > 0 && arrivals[after].at - arrivals[after - 1].at >= held * 3 / 4);
    }
    ASSERT_TRUE(held_while_sending)
        << "in 5 attempts the sender had finished before it was stopped";
    // A receiver held up on a loaded machine may lose some; what arrived must keep the pace.
    ASSERT_GT(arrivals.size(), 100u);
    ASSERT_LE(arrivals.size(), (192000u + 190) / 191);
    if (!stamped) GTEST_SKIP() << "no arrival times from the kernel (under an emulator?)";
    // The datagrams of the first send after the stop were admitted before it.
    EXPECT_LE(most_admitted_ahead(arrivals, rate), 41.0 + rate * 50e-6);
}

const pacing_row pacing_rows[] = {
    {"rate_5000", 5000},
    {"rate_200000", 200000},
    {"rate_10000000_unpaced", 1e7},
};

INSTANTIATE_TEST_SUITE_P(rows, sender_pacing, testing::ValuesIn(pacing_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
