// Files the sender does not read, named by their first bytes, so that a refusal says what a
// file is and what to do with it instead of a demuxer's own words.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// The refusal of a file that starts with `head` when its format is one the sender knows it does
// not read, worded for `name` in one line (what it is, what to do); empty for every other file.
std::string refusal_by_format(const std::string &name, std::span<const uint8_t> head);
