// A few frame buffers shared by a thread that fills them (a raw stream's reader, a live input's
// decoder) and the player that shows them: memory stays a few frames for a stream of any length,
// and when the player falls behind, frames already overtaken by a newer due one are passed over.
#pragma once

#include "clock.h"
#include "error.h"
#include "source.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One frame being sent, one due, one to come: enough to pass over frames that are late, few
// enough that memory stays small.
constexpr size_t frame_slot_count = 3;

struct slot_frame {
    uint8_t *data = nullptr;
    size_t index = 0; // counted by the filling thread
    clock_type::time_point due;
};

class frame_slots {
  public:
    frame_slots(size_t frame_bytes, pipeline_clock &clock, size_t count = frame_slot_count);

    // The filling thread's side.
    // A slot to fill: a free one, or the oldest queued frame's once the frame after it is due
    // (the player would never show it). Waits while every slot holds a frame still to be shown;
    // nothing once the player has closed.
    std::optional<size_t> take();
    uint8_t *data(size_t slot) { return slots[slot].data(); }
    // Hands a filled slot to the player, as frame `index`, due at `due`.
    void put(size_t slot, size_t index, clock_type::time_point due);
    // Returns a slot that was not filled.
    void give_back(size_t slot);
    // No frame follows; `why`, when the stream failed.
    void finish(std::optional<error> why = std::nullopt);
    // Keeps the first note about the stream's end.
    void warn(std::string warning);
    bool closing() const;

    // The player's side.
    // Releases the frame last returned, waits for one (polling the clock's interrupt), then returns
    // the newest that is due by now, or the next one when none is due yet; never passes over the
    // last. Nothing once the stream has ended with nothing queued, or when interrupted.
    std::optional<slot_frame> next();
    // Tells the filling thread to stop.
    void close();
    std::optional<error> failed() const;
    std::string warning() const;

  private:
    struct queued {
        size_t slot, index;
        clock_type::time_point due;
    };
    pipeline_clock &clock;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> slots;
    std::deque<queued> queue; // oldest first
    std::vector<size_t> free_slots;
    std::optional<size_t> in_use;
    bool ended = false, closed = false;
    std::optional<error> why;
    std::string note;

    void pass_over_overtaken(clock_type::time_point now, size_t most = SIZE_MAX);
};
