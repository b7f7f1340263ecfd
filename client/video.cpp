/*
 * Plays raw rgb24 frames from a file or standard input, each due at a fixed time after the first
 * one arrived. A detached thread reads whole frames into a small ring of buffers, and `next` hands
 * them to the player, both passing over frames that are already late. The two sides meet only in
 * stream_state, whose lock guards everything but the bytes of a slot that one side has taken. The
 * thread shares ownership of that state, so it may outlive the video_stream.
 */
#include "video.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One frame being sent, one due, one to come: enough to pass over frames that are late, few
// enough that memory stays a few frames for a stream of any length.
constexpr size_t slot_count = 3;

// What the reading thread and the player share, under `lock`.
struct stream_state {
    std::mutex lock;
    std::condition_variable changed;
    // A slot is at any time in `free_slots`, in `queue`, in `in_use` or held by the reading
    // thread, and in one of these only. Whoever takes it out of a list may touch its bytes without
    // the lock.
    std::array<std::vector<uint8_t>, slot_count> slots;
    std::deque<std::pair<size_t, size_t>> queue; // (slot, frame index), oldest first
    std::vector<size_t> free_slots;
    std::optional<size_t> in_use;
    std::optional<clock_type::time_point> start; // when the first frame had arrived
    bool ended = false, closing = false;
    std::string error, warning;
};

struct stream_plan {
    video_settings settings;
    std::string name; // for messages
    size_t frame_bytes;
    clock_type::duration period;

    clock_type::time_point due(const stream_state &s, size_t index) const {
        // Needs `start`, which is set before the first frame is queued, so it holds for any queued
        // frame. At 25 frames a second, frame 50 is due 2 s after the start.
        return *s.start + period * index;
    }
};

// Reads until `buffer` is full, the stream ends or fails; returns the bytes read.
size_t read_fully(int fd, uint8_t *buffer, size_t size, int &failure) {
    size_t got = 0;
    failure = 0;
    while (got < size) {
        // A pipe may give fewer bytes than asked for, so pieces are added up until the frame is
        // whole.
        ssize_t n = read(fd, buffer + got, size - got);
        if (n > 0) {
            got += size_t(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR || interrupted) {
            failure = errno;
            break;
        }
    }
    return got;
}

// Takes a free slot, passing over the oldest queued frame once the one after it is due (the
// player would never show it). Waits while every slot holds a frame still to be shown.
std::optional<size_t> free_slot(stream_state &s, const stream_plan &plan) {
    std::unique_lock held(s.lock);
    for (;;) {
        if (s.closing) return std::nullopt;
        if (!s.free_slots.empty()) {
            size_t slot = s.free_slots.back();
            s.free_slots.pop_back();
            return slot;
        }
        if (s.queue.size() >= 2) {
            // With frames 5 and 6 queued at 25 frames a second, frame 5 is given up 240 ms after
            // the start, when frame 6 falls due. Until then the wait holds the reading back to the
            // pace of the playing, and ends early if the player frees a slot or the stream is
            // closed.
            const auto due = plan.due(s, s.queue[1].second);
            if (clock_type::now() >= due) {
                s.free_slots.push_back(s.queue.front().first);
                s.queue.pop_front();
                continue;
            }
            s.changed.wait_until(held, due);
        } else {
            s.changed.wait(held);
        }
    }
}

// What the start of a stream looks like when it is a picture or a container rather than raw
// frames; empty when it looks like nothing in particular.
std::string looks_like(const uint8_t *p, size_t n) {
    auto starts = [&](size_t at, std::string_view magic) {
        return n >= at + magic.size() && memcmp(p + at, magic.data(), magic.size()) == 0;
    };
    if (starts(0, "GIF8")) return "a GIF";
    if (starts(0, "\x89PNG")) return "a PNG";
    if (starts(0, "\xff\xd8\xff")) return "a JPEG";
    if (starts(0, "\x1a\x45\xdf\xa3")) return "a Matroska or WebM file";
    if (starts(4, "ftyp")) return "an MP4 or MOV file";
    if (starts(0, "RIFF")) return starts(8, "WEBP") ? "a WebP" : "an AVI file";
    if (starts(0, "nut/multimedia container")) return "a NUT stream";
    if (starts(0, "OggS")) return "an Ogg stream";
    // Transport stream packets are 188 bytes long and each starts with 0x47. The test on the
    // second byte keeps a plain area of that one value, which is valid raw video, from matching.
    if (n >= 377 && p[0] == 0x47 && p[188] == 0x47 && p[376] == 0x47 && p[1] != 0x47)
        return "an MPEG-TS stream";
    return {};
}

// Ends the stream, an empty `error` meaning a normal end. The error and `ended` change under one
// lock, so a player that sees the end also finds its reason. Frames still queued remain to be
// played.
void finish(stream_state &s, size_t slot, std::string error) {
    std::lock_guard held(s.lock);
    s.free_slots.push_back(slot);
    s.error = std::move(error);
    s.ended = true;
    s.changed.notify_all();
}

void read_frames(std::shared_ptr<stream_state> state, int fd, stream_plan plan) {
    stream_state &s = *state;
    size_t index = 0, in_pass = 0;
    for (;;) {
        std::optional<size_t> slot = free_slot(s, plan);
        if (!slot) break;
        int failure = 0;
        // Read without the lock, since a read may block for long and the slot belongs to this
        // thread alone until it is queued.
        size_t got = read_fully(fd, s.slots[*slot].data(), plan.frame_bytes, failure);
        if (index == 0 && in_pass == 0)
            if (std::string kind = looks_like(s.slots[*slot].data(), got); !kind.empty()) {
                finish(s, *slot,
                       plan.name + " starts like " + kind +
                           ", not raw rgb24 video: drop --video to play it as it is");
                break;
            }
        if (got == plan.frame_bytes) {
            std::lock_guard held(s.lock);
            // The clock starts once the first frame is complete, so a slow start of the source
            // makes no frame late.
            if (!s.start) s.start = clock_type::now();
            s.queue.emplace_back(*slot, index++);
            ++in_pass;
            s.changed.notify_all();
            continue;
        }
        // Tested before `failure`, because an interrupted read also sets it and would otherwise be
        // reported as a read error.
        if (interrupted) {
            finish(s, *slot, "");
            break;
        }
        if (failure != 0) {
            finish(s, *slot, "cannot read " + plan.name + ": " + strerror(failure));
            break;
        }
        if (index == 0) {
            finish(s, *slot,
                   plan.name + " ended before one whole frame of " +
                       std::to_string(plan.settings.width) + "x" +
                       std::to_string(plan.settings.height) + " rgb24: " + std::to_string(got) +
                       " of " + std::to_string(plan.frame_bytes) +
                       " bytes (is that the stream's size?)");
            break;
        }
        // At 100x100 a frame is 30000 bytes, so a file of 65000 gives two frames and a warning of
        // 5000 bytes into frame 3. The first warning is kept when later passes end the same way.
        if (got > 0) {
            std::lock_guard held(s.lock);
            if (s.warning.empty())
                s.warning = plan.name + " ended " + std::to_string(got) + " bytes into frame " +
                            std::to_string(in_pass + 1) +
                            "; those bytes are dropped (is the stream's size " +
                            std::to_string(plan.settings.width) + "x" +
                            std::to_string(plan.settings.height) + "?)";
        }
        // A pass without one whole frame ends the stream instead of rewinding forever. `index`
        // runs on across passes, so due times keep rising.
        if (plan.settings.loop && in_pass > 0) {
            in_pass = 0;
            // Fails on a pipe, which cannot be rewound.
            if (lseek(fd, 0, SEEK_SET) == 0) {
                std::lock_guard held(s.lock);
                s.free_slots.push_back(*slot);
                continue;
            }
            finish(s, *slot, "cannot play " + plan.name + " again: " + strerror(errno));
            break;
        }
        finish(s, *slot, "");
        break;
    }
    if (fd != 0) close(fd);
}

class video_stream : public frame_source {
  public:
    video_stream(int fd, stream_plan plan) : plan(plan), state(std::make_shared<stream_state>()) {
        for (size_t i = 0; i < slot_count; ++i) {
            state->slots[i].resize(plan.frame_bytes);
            state->free_slots.push_back(i);
        }
        // Detached: a read from a quiet pipe may block until the process ends.
        std::thread(read_frames, state, fd, plan).detach();
    }

    // Does not join the thread, which could be stuck in a read. It sees `closing` when it next
    // asks for a slot, then closes its descriptor and drops its share of the state.
    ~video_stream() override {
        std::lock_guard held(state->lock);
        state->closing = true;
        state->changed.notify_all();
    }

    picture_size size() const override { return {plan.settings.width, plan.settings.height}; }

    std::optional<timed_frame> next() override {
        stream_state &s = *state;
        std::unique_lock held(s.lock);
        // The view returned by the previous call ends here: its slot may be overwritten from now
        // on.
        if (s.in_use) {
            s.free_slots.push_back(*s.in_use);
            s.in_use.reset();
            s.changed.notify_all();
        }
        while (s.queue.empty() && !s.ended) {
            if (interrupted) return std::nullopt;
            // The wait is short because `interrupted` is polled: it must be noticed even when no
            // frame arrives.
            s.changed.wait_for(held, std::chrono::milliseconds(20));
        }
        if (s.queue.empty() || interrupted) return std::nullopt;
        const auto now = clock_type::now();
        // With frames 7, 8 and 9 queued at 25 frames a second and 330 ms gone, 7 is dropped
        // because 8 was due at 320 ms, and 8 is shown because 9 is due at 360 ms. The newest frame
        // is kept however late it is.
        while (s.queue.size() >= 2 && plan.due(s, s.queue[1].second) <= now) {
            s.free_slots.push_back(s.queue.front().first);
            s.queue.pop_front();
            s.changed.notify_all();
        }
        auto [slot, index] = s.queue.front();
        s.queue.pop_front();
        s.in_use = slot;
        frame_view view{plan.settings.width, plan.settings.height, 3, s.slots[slot].data()};
        return timed_frame{view, index, plan.due(s, index)};
    }

    std::string error() const override {
        std::lock_guard held(state->lock);
        return state->error;
    }
    std::string warning() const override {
        std::lock_guard held(state->lock);
        return state->warning;
    }

  private:
    stream_plan plan;
    std::shared_ptr<stream_state> state;
};

} // namespace

result<std::unique_ptr<frame_source>> open_video(const video_settings &settings) {
    const bool from_stdin = settings.path == "-" || settings.path.empty();
    const std::string name = from_stdin ? "standard input" : settings.path;
    int fd = from_stdin ? 0 : open(settings.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure("cannot open " + name + ": " + strerror(errno));
    // The product is worked out in size_t: 1920x1080 gives 6220800 bytes a frame, held three times
    // over. `fps` has to be above 0; 25 gives a period of 40 ms.
    stream_plan plan{settings, name, size_t(settings.width) * settings.height * 3,
                     std::chrono::duration_cast<clock_type::duration>(
                         std::chrono::duration<double>(1.0 / settings.fps))};
    return std::unique_ptr<frame_source>(std::make_unique<video_stream>(fd, plan));
}
