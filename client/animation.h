// How long a GIF's frame is shown: the rule that browsers follow, and FFmpeg's GIF demuxer too.
#pragma once

// `fps` above 0 replaces the stored delays; a stored delay of 0 counts as 100 ms, as browsers do.
double frame_seconds(int delay_ms, double fps);
