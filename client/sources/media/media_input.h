// Opening what libavformat reads: a file, standard input (or bytes in memory) probed for its
// format, or a libavdevice input (a screen, a camera). Only pictures and videos: formats that
// turn any text into video are refused. libav's own log lines are kept out of standard error;
// the last one is the reason given in a message.
#pragma once

#include "error.h"
#include "wire_limits.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;

struct input_request {
    std::string path;         // a file, "-" for standard input, or a device's name
    std::string input_format; // a demuxer or device by name, as ffmpeg's -f; empty: probed
    std::vector<std::pair<std::string, std::string>> input_options;
    std::span<const uint8_t> memory; // read instead of `path` when not empty (fuzzing)
    // The first bytes of standard input, already read to tell its format: read before the rest.
    std::vector<uint8_t> head{};
};

// FFmpeg's own bound on a frame's pixels (max_pixels): the pixels made in memory, with room for
// the padding its buffers add (rows rounded up to 64 pixels and more), which its check counts:
// so that a picture just inside the bound is decoded, and the bound is checked by the sender.
constexpr long decoder_max_pixels = limits::max_area + 128 * limits::max_side;

// Standard input read for one picture stops here: more is refused.
constexpr size_t max_still_input = size_t(256) << 20;

struct input_closer {
    void operator()(AVFormatContext *context) const;
};
using input_handle = std::unique_ptr<AVFormatContext, input_closer>;

// What the request is called in messages: the path, or "standard input".
std::string input_name(const input_request &r);

// Opens and probes the input, its streams' parameters found. A failure names the input and
// libav's reason.
result<input_handle> open_input(const input_request &r);

// libav's reason for `code`: its last logged error line when there is one, else its text for
// the code.
std::string libav_reason(int code);

// Whether the input was cut short because a picture on standard input passed max_still_input.
bool input_overflowed(AVFormatContext *context);
