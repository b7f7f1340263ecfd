// Playing pictures to a server: the paced sending of datagrams, the clock that moving pictures
// follow, the live line and the summary.
#pragma once

#include "frames.h"
#include "transport.h"

#include <array>
#include <span>
#include <string>

// What went out, for the summary.
struct send_totals {
    size_t pixels = 0, datagrams = 0, bytes = 0;
    std::array<size_t, 6> bytes_by_type{};

    void count(std::span<const uint8_t> datagram);
    std::string types() const;   // "type 2" or "types 2, 4"
    std::string by_type() const; // "type 2: 1152 bytes, type 4: 300 bytes"
    std::string line() const;    // "P pixels in D datagrams (B bytes), type 2"
};

// Sleeps until `when` in short steps, so that an interrupt is seen at once.
void sleep_until(clock_type::time_point when);

// The line a terminal shows while playing: frame, frames per second and datagrams per second
// over the last half second or so, frames skipped.
struct live_line {
    bool shown = false, enabled;
    clock_type::time_point last = clock_type::now();
    size_t last_frames = 0, last_datagrams = 0;

    void update(size_t frame, size_t frames, size_t skipped, size_t datagrams);
    void clear();
};

struct play_settings {
    double rate = 20000;  // datagrams per second
    double refresh = 2;   // seconds between whole frames; 0 never
    int forced_type = -1; // -1: each pixel in its cheapest type
    long at_x = 0, at_y = 0;
    bool quiet = false;
    bool live = false; // the live line on standard error
};

// Plays the clip from `source`, whose frames are `width` x `height`, until it ends or an
// interrupt; prints the summary. Returns the exit status: 0 played, 130 interrupted; exits 1
// when the clip fails (after the summary, if anything was sent).
int play(frame_source &source, unsigned width, unsigned height, connection &link,
         const play_settings &settings);
