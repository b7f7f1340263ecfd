/*
 * Turns a byte stream of raw frames into timed frames. open_video works out the frame size and
 * period and starts a detached reader, which takes a slot, fills it from the descriptor and puts
 * it with an index and a due time, while next() hands the filled slots to the caller. The two
 * sides meet in the shared frame_slots. Once the reader holds a slot, it either puts it or gives
 * it back, and when the stream ends it finishes the slots with or without an error, which failed()
 * then passes on.
 */
#include "video.h"

#include "frame_slots.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace {

struct stream_plan {
    video_settings settings;
    std::string name; // for messages
    size_t frame_bytes;
    clock_type::duration period;
    // Borrowed, and used by the detached reader, so it has to outlive that thread.
    pipeline_clock *clock;
};

// Reads until `buffer` is full, the stream ends or fails; returns the bytes read.
size_t read_fully(int fd, uint8_t *buffer, size_t size, const pipeline_clock &clock, int &failure) {
    size_t got = 0;
    failure = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n > 0) {
            got += size_t(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR || clock.interrupted()) {
            // EINTR gets here only once the clock is interrupted; otherwise the read is simply
            // repeated. read_frames tests the clock before this value, so an interruption does not
            // turn into an error message.
            failure = errno;
            break;
        }
    }
    return got;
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
    // Transport stream packets are 188 bytes long and start with 0x47, so three of them need 2 *
    // 188 + 1 = 377 bytes. A flat picture whose bytes are all 0x47 would match as well; the test
    // of p[1] rules it out.
    if (n >= 377 && p[0] == 0x47 && p[188] == 0x47 && p[376] == 0x47 && p[1] != 0x47)
        return "an MPEG-TS stream";
    return {};
}

void finish(frame_slots &slots, size_t slot, std::optional<error> why = std::nullopt) {
    slots.give_back(slot);
    slots.finish(std::move(why));
}

void read_frames(std::shared_ptr<frame_slots> shared, int fd, stream_plan plan) {
    frame_slots &slots = *shared;
    size_t index = 0, in_pass = 0;
    std::optional<clock_type::time_point> start; // when the first frame had arrived
    for (;;) {
        std::optional<size_t> slot = slots.take();
        if (!slot) break;
        int failed = 0;
        uint8_t *buffer = slots.data(*slot);
        size_t got = read_fully(fd, buffer, plan.frame_bytes, *plan.clock, failed);
        // Tested before the length, so that a picture file smaller than one frame is named as such
        // rather than reported as a short stream.
        if (index == 0 && in_pass == 0)
            if (std::string kind = looks_like(buffer, got); !kind.empty()) {
                finish(slots, *slot,
                       failure(plan.name + " starts like " + kind +
                               ", not raw rgb24 video: drop --video to play it as it is"));
                break;
            }
        if (got == plan.frame_bytes) {
            if (!start) start = plan.clock->now();
            // The index runs on when the file is played again, so the pace holds across the seam:
            // at 25 fps the period is 40 ms, and frame 50 is due 2 s after the first had arrived.
            slots.put(*slot, index, *start + plan.period * index);
            ++index;
            ++in_pass;
            continue;
        }
        if (plan.clock->interrupted()) {
            finish(slots, *slot);
            break;
        }
        if (failed != 0) {
            finish(slots, *slot, failure("cannot read " + plan.name + ": " + strerror(failed)));
            break;
        }
        if (index == 0) {
            finish(slots, *slot,
                   failure(plan.name + " ended before one whole frame of " +
                           std::to_string(plan.settings.width) + "x" +
                           std::to_string(plan.settings.height) + " rgb24: " + std::to_string(got) +
                           " of " + std::to_string(plan.frame_bytes) +
                           " bytes (is that the stream's size?)"));
            break;
        }
        if (got > 0)
            slots.warn(plan.name + " ended " + std::to_string(got) + " bytes into frame " +
                       std::to_string(in_pass + 1) +
                       "; those bytes are dropped (is the stream's size " +
                       std::to_string(plan.settings.width) + "x" +
                       std::to_string(plan.settings.height) + "?)");
        // A pass without one whole frame, as when the file has been truncated meanwhile, ends the
        // stream here; looping on it would seek and read for ever.
        if (plan.settings.loop && in_pass > 0) {
            in_pass = 0;
            // A pipe cannot seek, so looping on one ends with this error after its first pass.
            if (lseek(fd, 0, SEEK_SET) == 0) {
                slots.give_back(*slot);
                continue;
            }
            finish(slots, *slot,
                   failure("cannot play " + plan.name + " again: " + strerror(errno)));
            break;
        }
        finish(slots, *slot);
        break;
    }
    // Descriptor 0 is the process's standard input and stays open; a file opened by open_video is
    // closed by its only reader.
    if (fd != 0) close(fd);
}

class video_stream : public frame_source {
  public:
    video_stream(int fd, stream_plan plan)
        : plan(plan), slots(std::make_shared<frame_slots>(plan.frame_bytes, *plan.clock)) {
        // Detached: a read from a quiet pipe may block until the process ends.
        std::thread(read_frames, slots, fd, plan).detach();
    }

    // Does not wait for the reader, which may be blocked in a read: the thread holds its own share
    // of the slots, so they live until it leaves its loop.
    ~video_stream() override { slots->close(); }

    picture_size size() const override { return {plan.settings.width, plan.settings.height}; }

    std::optional<timed_frame> next() override {
        std::optional<slot_frame> frame = slots->next();
        if (!frame) return std::nullopt;
        frame_view view{plan.settings.width, plan.settings.height, 3, frame->data};
        return timed_frame{view, frame->index, frame->due};
    }

    std::optional<error> failed() const override { return slots->failed(); }
    std::string warning() const override { return slots->warning(); }

  private:
    stream_plan plan;
    std::shared_ptr<frame_slots> slots;
};

} // namespace

result<std::unique_ptr<frame_source>> open_video(const video_settings &settings,
                                                 pipeline_clock &clock) {
    const bool from_stdin = settings.path == "-" || settings.path.empty();
    const std::string name = from_stdin ? "standard input" : settings.path;
    int fd = from_stdin ? 0 : open(settings.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure("cannot open " + name + ": " + strerror(errno));
    // Widened before multiplying, so that the product is not cut to 32 bits where size_t is 64.
    stream_plan plan{settings, name, size_t(settings.width) * settings.height * 3,
                     std::chrono::duration_cast<clock_type::duration>(
                         std::chrono::duration<double>(1.0 / settings.fps)),
                     &clock};
    return std::unique_ptr<frame_source>(std::make_unique<video_stream>(fd, plan));
}
