/*
 * Passes frame buffers between a filling thread and the player by slot index. A slot goes from
 * `free_slots` through take() to the filler, then through put() into `queue`; next() moves it to
 * `in_use`, and the following next() frees it. One mutex guards this state, and `changed` wakes
 * whichever side is waiting.
 */
#include "frame_slots.h"

frame_slots::frame_slots(size_t frame_bytes, pipeline_clock &clock, size_t count)
    : clock(clock), slots(count, std::vector<uint8_t>(frame_bytes)) {
    // Pushed in reverse, so that take(), which pops the back, hands out slot 0 first.
    for (size_t i = count; i-- > 0;)
        free_slots.push_back(i);
}

// Frees the oldest queued frames (up to `most`) while the one after each is due: it would never
// be shown.
void frame_slots::pass_over_overtaken(clock_type::time_point now, size_t most) {
    size_t passed = 0;
    pass_over_late(
        now, [&] { return passed < most && queue.size() >= 2; }, [&] { return queue[1].due; },
        [&] {
            free_slots.push_back(queue.front().slot);
            queue.pop_front();
            ++passed;
        });
}

std::optional<size_t> frame_slots::take() {
    std::unique_lock held(lock);
    for (;;) {
        if (closed) return std::nullopt;
        if (!free_slots.empty()) {
            size_t slot = free_slots.back();
            free_slots.pop_back();
            return slot;
        }
        const size_t queued_before = queue.size();
        pass_over_overtaken(clock.now(), 1);
        if (queue.size() != queued_before) continue;
        // With frames queued for 40 and 80 ms, the wait ends by 80 ms, when the first is overtaken
        // and its slot can be reused; with fewer than two there is no such time.
        if (queue.size() < 2)
            changed.wait(held);
        else
            changed.wait_until(held, queue[1].due);
    }
}

void frame_slots::put(size_t slot, size_t index, clock_type::time_point due) {
    std::lock_guard held(lock);
    queue.push_back({slot, index, due});
    changed.notify_all();
}

void frame_slots::give_back(size_t slot) {
    std::lock_guard held(lock);
    free_slots.push_back(slot);
    changed.notify_all();
}

void frame_slots::finish(std::optional<error> e) {
    std::lock_guard held(lock);
    why = std::move(e);
    ended = true;
    changed.notify_all();
}

void frame_slots::warn(std::string warning) {
    std::lock_guard held(lock);
    if (note.empty()) note = std::move(warning);
}

bool frame_slots::closing() const {
    std::lock_guard held(lock);
    return closed;
}

std::optional<slot_frame> frame_slots::next() {
    std::unique_lock held(lock);
    // The pointer returned by the previous call must not be used from here on: the filling thread
    // may overwrite that slot.
    if (in_use) {
        free_slots.push_back(*in_use);
        in_use.reset();
        changed.notify_all();
    }
    while (queue.empty() && !ended) {
        if (clock.interrupted()) return std::nullopt;
        // The timeout lets the loop check for an interrupt even when nothing signals `changed`.
        changed.wait_for(held, std::chrono::milliseconds(20));
    }
    if (queue.empty() || clock.interrupted()) return std::nullopt;
    const size_t free_before = free_slots.size();
    // At 50 ms, with frames due at 0, 40 and 80, the first is dropped and the second returned.
    pass_over_overtaken(clock.now());
    if (free_slots.size() != free_before) changed.notify_all();
    const queued frame = queue.front();
    queue.pop_front();
    in_use = frame.slot;
    return slot_frame{slots[frame.slot].data(), frame.index, frame.due};
}

void frame_slots::close() {
    std::lock_guard held(lock);
    closed = true;
    changed.notify_all();
}

std::optional<error> frame_slots::failed() const {
    std::lock_guard held(lock);
    return why;
}

std::string frame_slots::warning() const {
    std::lock_guard held(lock);
    return note;
}
