// The command line of fbcanvas-send: what to paint, where to, and how fast.
#pragma once

#include "fit.h"
#include "image.h"
#include "made.h"
#include "text_render.h"
#include "wire.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

// A source given by an option whose value alone makes it (--fill, --test-card).
struct made_source {
    std::string option, value;
    source_opener open;
};

struct options {
    std::string host = "localhost", port = std::to_string(wire::default_port);
    long at_x = 0, at_y = 0;
    int type = -1; // auto
    double rate = 20000;
    bool loop = false, quiet = false, help = false;
    std::string image_path;
    std::vector<made_source> made; // more than one is a usage error
    // Moving pictures: raw rgb24 video of video_width x video_height from image_path ("-" or
    // empty: standard input), or an animated GIF given as the image.
    bool video = false;
    unsigned video_width = 0, video_height = 0;
    double fps = 0;     // 0: 25 for video, the stored delays for a GIF
    double refresh = 2; // seconds between whole frames; 0 never
    // Scaling into a box, and dithering for a forced type 4 or 5.
    std::optional<picture_size> fit;
    bool dither = false;
    // FFmpeg's inputs: a demuxer or device by name (as ffmpeg's -f) and its options; EXIF
    // Orientation and display matrices applied unless --no-autorotate.
    std::string input_format;
    std::vector<std::pair<std::string, std::string>> input_options;
    bool autorotate = true;
    // A wall file: several canvases instead of --host and --port.
    std::string wall;
    // Text: --text TEXT ("-": lines from standard input) or --text-file FILE, drawn in the style
    // of --font, --size, --colour, --background and --align; --scroll moves it as a ticker
    // (pixels per second).
    std::optional<std::string> text;
    std::string text_file;
    text_style text_look;
    double scroll = 0;
    bool text_styled = false; // a text option given
    // Which were given, for the checks once every option is read.
    bool host_given = false, port_given = false, refresh_given = false;
};

// One option of the command line: its name (without --), the name of its value in --help (none
// for a switch), its help text (lines after the first are indented under it), and what it sets:
// `set` checks the value into the options, or `made` names the source that the value alone
// makes. --help and parse_options both come from the table.
struct option_row {
    const char *name, *value, *help;
    outcome (*set)(options &o, const std::string &value);
    source_opener made = nullptr;
};
std::span<const option_row> option_table();

// Reads argv: the options, or a usage error. With --help, `help` is set and nothing else read.
result<options> parse_options(int argc, char **argv);

// What --help prints.
const char *usage_text();
