/*
 * Works out one frame's display time, keeping no state.
 */
#include "animation.h"

double frame_seconds(int delay_ms, double fps) {
    if (fps > 0) return 1.0 / fps;
    // A negative delay also gives 0.1 s; 40 gives 0.04 s.
    return delay_ms > 0 ? delay_ms / 1000.0 : 0.1;
}
