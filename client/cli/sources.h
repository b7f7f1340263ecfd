// Where fbcanvas-send's pictures come from, chosen from the options in one place.
#pragma once

#include "options.h"
#include "source.h"

#include <memory>

// A raw video stream (--video), text (--text, --text-file), a source made from an option's value
// (--fill, --test-card: the `made` column of the option table), or whatever FFmpeg's libraries
// open (a file, standard input, a device; a single frame is a still). Its frames are due by
// `clock`. `wall_width` is the width of the wall the options name (0: one canvas, whose size is
// not known here).
result<std::unique_ptr<frame_source>> open_source(const options &o, pipeline_clock &clock,
                                                  unsigned wall_width = 0);
