// What the pipeline tells as it goes: what went out (for summaries), and the events a reporter
// hears (warnings, notes, progress), so that the stages print nothing themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// "1 datagram", "2 datagrams": `n` and the word for one, or for many (`one` with an s unless
// given).
std::string counted(size_t n, const std::string &one, const std::string &many = "");

// What went out, for the summary.
struct send_totals {
    size_t pixels = 0, datagrams = 0, bytes = 0;
    std::array<size_t, 6> bytes_by_type{};

    void count(std::span<const uint8_t> datagram);
    void add(const send_totals &other);
    std::string types() const;   // "type 2" or "types 2, 4"
    std::string by_type() const; // "type 2: 1152 bytes, type 4: 300 bytes"
    std::string line() const;    // "P pixels in D datagrams (B bytes), type 2"
};

// Where the frame loop stands.
struct play_progress {
    size_t frame = 0;           // frames due so far (the index after the newest)
    size_t shown = 0;           // frames sent whole or as their changes
    size_t skipped = 0;         // frames passed over
    size_t datagrams = 0;       // sent in all, to every canvas
    size_t frame_datagrams = 0; // of the frame being sent, to every canvas
    size_t frame_sent = 0;      // of those, sent so far
    size_t pass = 0;            // of a still painted again and again, counted from 0
};

class reporter {
  public:
    virtual ~reporter() = default;
    // Something the user should know; the run goes on.
    virtual void warn(const std::string &) {}
    // A detail that --quiet leaves out.
    virtual void note(const std::string &) {}
    // After each send, and after each frame.
    virtual void sent(const play_progress &) {}
    virtual void frame_done(const play_progress &) {}
};
