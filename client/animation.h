// An animated GIF as a clip: its frames, held in memory, each shown for its delay.
#pragma once

#include "image.h"
#include "source.h"

#include <memory>

// `fps` above 0 replaces the stored delays; a stored delay of 0 counts as 100 ms, as browsers do.
// With `loop` the frames play again and again.
std::unique_ptr<frame_source> play_animation(animation frames, double fps, bool loop);

// How long frame `delay_ms` of a GIF is shown, in seconds.
double frame_seconds(int delay_ms, double fps);
