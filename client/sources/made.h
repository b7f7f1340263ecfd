// Sources made from an option's value alone, such as --fill WxH:RRGGBB: each is opened through
// a `source_opener` named in its row of the option table (cli/options.cpp), which checks the
// value when the source is opened.
#pragma once

#include "image.h"
#include "source.h"

#include <memory>
#include <optional>
#include <string>

// What such a source is given besides its value.
struct source_context {
    pipeline_clock &clock;
    bool loop = false; // --loop
};

using source_opener = result<std::unique_ptr<frame_source>> (*)(const std::string &value,
                                                                const source_context &context);

// "WxH", each side 1 to limits::max_side and at most limits::max_area pixels.
std::optional<picture_size> size_from_text(const std::string &text);

// --fill WxH:RRGGBB[AA]: a still of one colour.
result<std::unique_ptr<frame_source>> open_fill(const std::string &value,
                                                const source_context &context);
// --test-card WxH: the test card (image.h).
result<std::unique_ptr<frame_source>> open_test_card(const std::string &value,
                                                     const source_context &context);
