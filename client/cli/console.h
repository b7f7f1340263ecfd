// What fbcanvas-send shows on standard error: warnings, the progress line of a still, the live
// line of a moving picture, and the summary at the end.
#pragma once

#include "report.h"
#include "scheduler.h"
#include "targets.h"

class console_reporter : public reporter {
  public:
    // `lines`: the progress or live line, for a terminal; `quiet` leaves out notes and lines.
    console_reporter(bool still, bool lines, bool quiet);
    ~console_reporter() override;

    void warn(const std::string &message) override;
    void note(const std::string &message) override;
    void sent(const play_progress &p) override;
    void frame_done(const play_progress &p) override;

    // Takes the progress or live line off the terminal.
    void clear();

  private:
    bool still, lines, quiet;
    bool shown = false;
    clock_type::time_point start = clock_type::now(), last = start, next_progress;
    size_t last_frames = 0, last_datagrams = 0;

    void live(const play_progress &p);
};

// A line on standard error: "fbcanvas-send: message".
void print_message(const std::string &message);

// The summary of a run: one line for a lone canvas; for a wall one per canvas and the total.
void print_summary(const canvas_set &set, const play_result &r, bool still, bool loop);
