#include "receive_ring.h"

#include "coalesced.h"
#include "datagram.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

struct slot {
    size_t len;
    size_t segment;
    std::array<uint8_t, coalesced_capacity> bytes;
};

constexpr uint32_t slot_count = 32; // a power of two: the counters below wrap around it
static_assert((slot_count & (slot_count - 1)) == 0);

// Static, so that the ring exists before the first receive and nothing is allocated later.
std::array<slot, slot_count> ring;

// Receives ever written (head) and drawn (tail); slot i % slot_count. Each is written by one
// thread only. A side that finds nothing to do sets its flag and sleeps on the other's counter.
alignas(64) std::atomic<uint32_t> head{0};
alignas(64) std::atomic<uint32_t> tail{0};
alignas(64) std::atomic<bool> drawer_sleeps{false};
alignas(64) std::atomic<bool> receiver_sleeps{false};
std::atomic<bool> receiving{false};
std::thread receiver;

// A flood keeps both sides busy; a short spin before sleeping spares the other side a wake-up
// (a system call) for every hand-over when one is only slightly faster than the other. On a
// single CPU the spin would only keep the other side from running.
std::chrono::microseconds spin_time{0};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void futex_wait(std::atomic<uint32_t> &word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}
void futex_wake(std::atomic<uint32_t> &word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

// Waits until `counter` differs from `seen`, or until receiving stops.
// The flag is set before the last look, and the other side looks at it after moving the
// counter, so that one of the two always sees the other (both sequentially consistent).
void wait_for_change(std::atomic<uint32_t> &counter, uint32_t seen, std::atomic<bool> &sleeps) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    while (counter.load(std::memory_order_acquire) == seen) {
        if (std::chrono::steady_clock::now() < until) {
            relax();
            continue;
        }
        sleeps.store(true);
        if (counter.load() == seen && receiving.load()) futex_wait(counter, seen);
        sleeps.store(false);
        if (!receiving.load()) return;
    }
}

// Moves `counter` (written only by the calling side) on to `value` and wakes the other side if
// it sleeps.
void advance(std::atomic<uint32_t> &counter, uint32_t value, std::atomic<bool> &other_sleeps) {
    counter.store(value);
    if (other_sleeps.load()) futex_wake(counter);
}

// Receives taken in one system call at most, into as many free slots, and handed over together:
// a call costs less than that many single receives, and the counter shared with the drawer
// changes hands once per call rather than once per datagram.
constexpr uint32_t batch = 8;
std::array<mmsghdr, batch> messages;
std::array<iovec, batch> pieces;
alignas(cmsghdr) std::array<std::array<uint8_t, coalesced_control_size>, batch> controls;

// Receives into up to `n` slots from `h` on, waiting for the first only. Returns how many.
uint32_t receive_into(int sock, size_t capacity, uint32_t h, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        pieces[i] = {ring[(h + i) % slot_count].bytes.data(), capacity};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = controls[i].data();
        messages[i].msg_hdr.msg_controllen = controls[i].size();
    }
    int got = recvmmsg(sock, messages.data(), n, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < got; ++i) {
        slot &s = ring[(h + uint32_t(i)) % slot_count];
        s.len = messages[size_t(i)].msg_len;
        s.segment = reported_segment(messages[size_t(i)].msg_hdr);
    }
    return got > 0 ? uint32_t(got) : 0;
}

void receive_loop(int sock, bool coalescing) {
    const size_t capacity = coalescing ? coalesced_capacity : datagram_capacity;
    uint32_t h = head.load(std::memory_order_relaxed), tail_seen = tail.load();
    while (receiving.load(std::memory_order_relaxed)) {
        if (h - tail_seen == slot_count) {
            tail_seen = tail.load(std::memory_order_acquire);
            if (h - tail_seen == slot_count) wait_for_change(tail, tail_seen, receiver_sleeps);
            continue;
        }
        const uint32_t got =
            receive_into(sock, capacity, h, std::min(batch, slot_count - (h - tail_seen)));
        if (got == 0) continue;
        h += got;
        advance(head, h, drawer_sleeps);
    }
}

// The drawer's last look at `head`, so that it looks again only when it has drawn that far.
uint32_t head_seen = 0;

} // namespace

bool start_receiving(int sock, bool coalescing) {
    head.store(0);
    tail.store(0);
    head_seen = 0;
    cpu_set_t cpus;
    const bool several_cpus = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    spin_time = std::chrono::microseconds(several_cpus ? 50 : 0);
    receiving.store(true);
    try {
        receiver = std::thread(receive_loop, sock, coalescing);
    } catch (const std::system_error &) {
        receiving.store(false);
        return false;
    }
    return true;
}

size_t receive_and_draw_in_turn(int sock, bool coalescing) {
    const uint32_t got =
        receive_into(sock, coalescing ? coalesced_capacity : datagram_capacity, 0, batch);
    size_t count = 0;
    for (uint32_t i = 0; i < got; ++i)
        count += draw_segments(ring[i].bytes.data(), ring[i].len, ring[i].segment);
    return count;
}

size_t draw_received_if_any() {
    const uint32_t t = tail.load(std::memory_order_relaxed);
    if (t == head_seen) head_seen = head.load(std::memory_order_acquire);
    if (t == head_seen) return 0;
    const slot &s = ring[t % slot_count];
    const size_t count = draw_segments(s.bytes.data(), s.len, s.segment);
    advance(tail, t + 1, receiver_sleeps);
    return count;
}

size_t draw_next_received() {
    const uint32_t t = tail.load(std::memory_order_relaxed);
    if (t == head_seen) wait_for_change(head, t, drawer_sleeps);
    return draw_received_if_any();
}

void stop_receiving() {
    receiving.store(false);
    futex_wake(head);
    futex_wake(tail);
    if (receiver.joinable()) receiver.join();
}
