// Text as a source of pictures: a text once (a still), each line read from a stream replacing
// the last one shown, or a ticker moving right to left across a box.
#pragma once

#include "source.h"
#include "text_render.h"

#include <memory>
#include <optional>
#include <string>

struct text_source_settings {
    text_style style;
    std::string text;  // the text of a still or a ticker
    int lines_fd = -1; // with 0 or more: lines read from this descriptor (standard input: 0)
    double scroll = 0; // pixels per second; above 0: a ticker
    double fps = 30;   // a ticker's frames per second
    bool loop = false; // a still again and again; a ticker round and round
    // The box the text is drawn into: a still wraps to its width; lines and a ticker are drawn
    // in pictures of its size. Lines without one: default_line_width wide, one line high.
    std::optional<picture_size> box;
    // Without a box: how wide lines and a ticker are (a wall's width; 0: none known), one line
    // high.
    unsigned across = 0;
};

constexpr unsigned default_line_width = 1920;
constexpr double largest_scroll_speed = 100000;

// The source the settings ask for, its frames due by `clock`, or what stands in its way (a usage
// error for a font that does not match, a bad size, an empty text, a ticker without a box).
result<std::unique_ptr<frame_source>> open_text(const text_source_settings &settings,
                                                pipeline_clock &clock);
