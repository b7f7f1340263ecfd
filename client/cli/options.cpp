/*
 * Turns the command line and two environment variables into one set of options, or into a usage
 * error. A table has a row per long option, with either a setter that checks and stores the value
 * or a function that makes a source from it; the parser, the help text and some error messages are
 * built from that table. The parser runs the setters in the order the options are met and then,
 * once they are all known, checks which may go together. Text and raw video have their own
 * branches; other runs need exactly one source, which piped input can supply. These later checks
 * still read getopt's global `optind`, so they have to follow the parsing loop.
 */
#include "options.h"

#include "text.h"
#include "wire_limits.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What --help says before and after the option table.
const char *const usage_head =
    "usage: fbcanvas-send [options] FILE|-\n"
    "       fbcanvas-send [options] --input-format NAME [--input-option KEY=VALUE] DEVICE\n"
    "       fbcanvas-send [options] --fill WxH:RRGGBB[AA]\n"
    "       fbcanvas-send [options] --test-card WxH\n"
    "       fbcanvas-send [options] [--fps N] [--refresh S] --video WxH [FILE|-]\n"
    "       fbcanvas-send [options] [text options] --text TEXT|- | --text-file FILE\n"
    "\n"
    "Paints a picture or plays a video onto an fbcanvas server: FILE is a JPEG or HEIC (read\n"
    "as viewers read them) or anything FFmpeg's libraries open (PNG, GIF, WebP, AVIF, SVG,\n"
    "JPEG XL, BMP, TIFF, APNG, PPM; MP4, MKV, WebM, MOV, AVI, MPEG-TS, NUT), told apart by\n"
    "its first bytes; - or piped standard input is probed by FFmpeg. Alpha is sent as alpha;\n"
    "fully transparent pixels are not sent. Animations and videos play their frames at their\n"
    "own times; transparent pixels of a GIF keep what is on the screen, but pixels a GIF\n"
    "clears after painting them show its background colour. --input-format opens\n"
    "a device as ffmpeg's -f does (x11grab :0.0, v4l2 /dev/video0), played as frames arrive.\n"
    "--video plays raw rgb24 frames of W x H from FILE or standard input as they arrive, e.g.\n"
    "  ffmpeg -i clip.mp4 -vf scale=640:-2 -f rawvideo -pix_fmt rgb24 - | fbcanvas-send --video "
    "640x360\n"
    "Moving pictures send only the pixels that changed, follow the clock and skip frames that\n"
    "cannot be sent in time; the last frame is always shown.\n"
    "\n"
    "options:\n";

// This is text alone: the exit statuses are not set from it, so a change to them has to be
// repeated here.
const char *const usage_tail =
    "\n"
    "environment: FBCANVAS_HOST and FBCANVAS_PORT name the canvas when --host and --port\n"
    "are not given (not with --wall)\n"
    "\n"
    "exit status: 0 painted, 1 failed (image, video, host, network, a canvas of a wall that\n"
    "refused the datagrams), 2 bad usage (a bad wall file too), 130 interrupted (Ctrl-C): a\n"
    "still before it was painted whole, or a moving picture before its end; a still painted\n"
    "again and again with --loop ends with 0 when interrupted\n";

// The whole text must be a number: "12x" is refused, not read as 12. A minus sign is read, which
// --at needs for places left of or above the origin.
std::optional<long> parse_long(const std::string &text, long low, long high) {
    // strtol reads empty text as 0 and leaves `end` at the terminator, which would pass wherever
    // the range includes 0, as for --type.
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

// "AxB" with the separator `sep`, each part a number in [low, high].
std::optional<std::pair<long, long>> parse_pair(const std::string &text, char sep, long low,
                                                long high) {
    // Splits at the first separator. In "3x4x5" the second part is "4x5", which parse_long
    // refuses, and a missing side as in "640x" is an empty part, refused too.
    size_t at = text.find(sep);
    if (at == std::string::npos) return std::nullopt;
    auto a = parse_long(text.substr(0, at), low, high);
    auto b = parse_long(text.substr(at + 1), low, high);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

// Standard input that is a pipe, a file or a socket (not a terminal, not /dev/null).
bool piped_input() {
    struct stat st {};
    // A failing fstat, as when descriptor 0 is closed, counts as no piped input.
    return fstat(0, &st) == 0 &&
           (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Standard input, when it is to be read, must not be a terminal: nobody types a picture.
outcome readable_input(const std::string &path) {
    // An empty path means standard input here, as it does for --video without a FILE. A caller for
    // which an empty path means something else must not pass it.
    if ((path == "-" || path.empty()) && isatty(0))
        return bad_usage("standard input is a terminal, and a picture or video is read from it: "
                         "pipe one in (cat picture.png | fbcanvas-send -) or name the FILE");
    return done{};
}

using limits::max_area;
using limits::max_fit;
using limits::max_side;

// A decimal number in [low, high]; fractions allowed.
std::optional<double> parse_number(const std::string &text, double low, double high) {
    char *end = nullptr;
    double value = strtod(text.c_str(), &end);
    // The range test is written as a negation so that "nan", which strtod reads, is refused: its
    // comparisons are both false. "inf" and overflowing numbers fail the upper bound.
    if (text.empty() || *end != '\0' || !(value >= low && value <= high)) return std::nullopt;
    return value;
}

// An IPv6 address may come in brackets, as in URLs.
std::string without_brackets(const std::string &host) {
    // "[::1]" becomes "::1". The size test leaves "[]" as it is, so that brackets alone do not
    // turn into an empty host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// FBCANVAS_HOST and FBCANVAS_PORT stand in for --host and --port that are not given; an empty
// variable counts as unset.
outcome destination_from_environment(options &o, bool host_given, bool port_given) {
    const char *host = getenv("FBCANVAS_HOST"), *port = getenv("FBCANVAS_PORT");
    // An option on the command line wins, and its variable is then not even checked: a bad
    // FBCANVAS_PORT does no harm beside a good --port.
    if (!host_given && host && *host) {
        o.host = without_brackets(host);
    }
    if (!port_given && port && *port) {
        if (!parse_long(port, 1, 65535))
            return bad_usage("FBCANVAS_PORT wants a number from 1 to 65535, not '" +
                             std::string(port) + "'");
        o.port = port;
    }
    return done{};
}

// The options, in the order --help gives them. The default rate brings a 1920x1080 image to a
// server on the same machine without overflowing its socket's default receive buffer; see the
// README's notes on pacing.
const option_row rows[] = {
    {"host", "HOST",
     "server name or address, IPv4 or IPv6 (default: $FBCANVAS_HOST, else\nlocalhost)",
     [](options &o, const std::string &v) -> outcome {
         // Kept apart from the value so that --wall can be refused together with --host, and so
         // that the environment does not replace a host that was given.
         o.host_given = true;
         o.host = without_brackets(v);
         // Unlike an empty FBCANVAS_HOST, which counts as unset, an empty value given here is an
         // error.
         if (o.host.empty()) return bad_usage("--host wants a name or an address");
         return done{};
     }},
    {"port", "PORT", "UDP port (default: $FBCANVAS_PORT, else 5005)",
     [](options &o, const std::string &v) -> outcome {
         o.port_given = true;
         if (!parse_long(v, 1, 65535))
             return bad_usage("--port wants a number from 1 to 65535, not '" + v + "'");
         // The port is kept as the text that was typed; the number serves for the range check
         // alone.
         o.port = v;
         return done{};
     }},
    {"wall", "FILE",
     "several canvases as one large one, instead of --host and --port:\nFILE has a line HOST "
     "PORT X Y W H for each canvas, which shows the\nWxH rectangle at X,Y; lines starting with # "
     "are comments",
     [](options &o, const std::string &v) -> outcome {
         // The checks after parsing take an empty `wall` as "no wall", so an empty name has to be
         // refused here or the option would be silently ignored. The file itself is not read at
         // this point.
         if (v.empty()) return bad_usage("--wall wants a file");
         o.wall = v;
         return done{};
     }},
    {"at", "X,Y", "position of the image's top left pixel (default 0,0)",
     [](options &o, const std::string &v) -> outcome {
         // Negative places are allowed, so a picture can start left of or above the canvas:
         // "-10,5" gives x = -10 and y = 5.
         auto xy = parse_pair(v, ',', -max_side, max_side);
         if (!xy) return bad_usage("--at wants X,Y, not '" + v + "'");
         o.at_x = xy->first, o.at_y = xy->second;
         return done{};
     }},
    {"type", "T",
     "record type: auto (default: each pixel in the most compact type that\ncarries it exactly) "
     "or 0 to 5",
     [](options &o, const std::string &v) -> outcome {
         // -1 stands for auto, outside the 0 to 5 that can be given as numbers.
         if (v == "auto")
             o.type = -1;
         else if (auto t = parse_long(v, 0, 5))
             o.type = int(*t);
         else
             return bad_usage("--type wants auto or 0 to 5, not '" + v + "'");
         return done{};
     }},
    {"fit", "WxH",
     "scale the picture, or every frame, to fit inside W x H (each 1 to\n65535), keeping its "
     "aspect ratio, down or up, in linear light (video\nframes larger than 3840x2160 in gamma "
     "space)",
     [](options &o, const std::string &v) -> outcome {
         // Both sides must be at least 1, so "0x100" is refused here and no later scaling has to
         // deal with an empty box from this option.
         if (auto box = parse_pair(v, 'x', 1, max_fit))
             o.fit = picture_size{unsigned(box->first), unsigned(box->second)};
         else
             return bad_usage("--fit wants WxH, each 1 to 65535, not '" + v + "'");
         return done{};
     }},
    {"dither", nullptr,
     "with --type 4 or 5, diffuse the colours' lost bits to their neighbours\ninstead of cutting "
     "them (moving pictures: an ordered dither, stable\nfrom frame to frame); other types are "
     "exact and need none",
     [](options &o, const std::string &) -> outcome {
         // Setters see one option at a time. Whether it suits the source is decided later: with
         // text it is refused in text_checked.
         o.dither = true;
         return done{};
     }},
    {"rate", "N",
     "datagrams per second, in any 50 ms at most N/20 + 32 (default\n20000); for a wall, for "
     "each of its canvases",
     [](options &o, const std::string &v) -> outcome {
         // Read by strtod, so "2e4" and "1.5" are accepted as well as whole numbers.
         if (auto r = parse_number(v, 1, 1e7))
             o.rate = *r;
         else
             return bad_usage("--rate wants datagrams per second, 1 to 10000000, not '" + v + "'");
         return done{};
     }},
    {"loop", nullptr,
     "paint or play again and again until interrupted (not for standard\ninput with --video)",
     [](options &o, const std::string &) -> outcome {
         // What cannot be looped depends on options that may still follow, such as --video or
         // --text, so those checks wait until parsing has ended.
         o.loop = true;
         return done{};
     }},
    {"video", "WxH", "raw rgb24 video of W x H pixels",
     [](options &o, const std::string &v) -> outcome {
         auto size = size_from_text(v);
         if (!size)
             return bad_usage("--video wants WxH, each from 1 to " + std::to_string(max_side) +
                              " (at most " + std::to_string(max_area) + " pixels), not '" + v +
                              "'");
         // This flag chooses the raw video branch in parse_options; the size is stored beside it
         // and only after it has passed the check.
         o.video = true;
         o.video_width = size->width, o.video_height = size->height;
         return done{};
     }},
    {"fps", "N",
     "frames per second, 1 to 240, fractions allowed (default 25 for video;\nfor a GIF it "
     "replaces the stored delays)",
     [](options &o, const std::string &v) -> outcome {
         // Accepted rates are at least 1, so the later checks can take `fps > 0` to mean that the
         // option was given.
         if (auto f = parse_number(v, 1, 240))
             o.fps = *f;
         else
             return bad_usage("--fps wants frames per second, 1 to 240, not '" + v + "'");
         return done{};
     }},
    {"refresh", "S",
     "send the frame then due whole every S seconds, so that lost datagrams\nheal (default 2; 0 "
     "never)",
     [](options &o, const std::string &v) -> outcome {
         // 0 is a valid value here, meaning never, so the value cannot tell whether the option was
         // given and a flag has to.
         o.refresh_given = true;
         if (auto r = parse_number(v, 0, 1e6))
             o.refresh = *r;
         else
             return bad_usage("--refresh wants seconds, 0 (never) or more, not '" + v + "'");
         return done{};
     }},
    {"input-format", "NAME",
     "open FILE or DEVICE with this FFmpeg input (ffmpeg's -f), e.g.\nx11grab, v4l2, or a "
     "demuxer such as nut",
     [](options &o, const std::string &v) -> outcome {
         // Later checks read an empty `input_format` as "not given", so an empty name may not be
         // stored.
         if (v.empty()) return bad_usage("--input-format wants a name, e.g. x11grab");
         o.input_format = v;
         return done{};
     }},
    {"input-option", "KEY=VALUE",
     "an option of that input (repeatable), e.g. video_size=1280x720,\nframerate=15, "
     "draw_mouse=0",
     [](options &o, const std::string &v) -> outcome {
         // The first '=' divides key from value, so "a=b=c" gives the key "a" and the value "b=c".
         // An empty value as in "a=" is accepted, an empty key is not.
         const size_t eq = v.find('=');
         if (eq == 0 || eq == std::string::npos)
             return bad_usage("--input-option wants KEY=VALUE, not '" + v + "'");
         // Repeated options are appended in the order given; a key named twice stays in the list
         // twice.
         o.input_options.emplace_back(v.substr(0, eq), v.substr(eq + 1));
         return done{};
     }},
    {"no-autorotate", nullptr,
     "show pictures and videos as stored, not turned upright by their EXIF\nOrientation, a "
     "HEIF's rotation and mirroring or a video's display matrix",
     [](options &o, const std::string &) -> outcome {
         o.autorotate = false;
         return done{};
     }},
    {"text", "TEXT",
     "draw TEXT (\\n in it starts a line, \\\\ is a backslash; with --fit,\nlines break "
     "between words to its width); - draws each line read from\nstandard input in place of the "
     "last, as a moving picture (in the box\nof --fit, else one line high and 1920 pixels or the "
     "wall wide)",
     [](options &o, const std::string &v) -> outcome {
         // Stored as typed, with its backslash sequences not yet replaced. Empty TEXT still counts
         // as given, since the later checks ask whether `text` is set and not whether it has
         // characters.
         o.text = v;
         return done{};
     }},
    {"text-file", "FILE", "draw the text of FILE",
     [](options &o, const std::string &v) -> outcome {
         // For the file, unlike TEXT, empty means "not given" in the later checks.
         if (v.empty()) return bad_usage("--text-file wants a file");
         o.text_file = v;
         return done{};
     }},
    {"font", "FONT",
     "a fontconfig pattern as fc-match takes it (\"DejaVu Sans:bold\") or a\nfont file (default "
     "sans-serif); glyphs it lacks come from the fonts\nfontconfig ranks next, emoji from a "
     "colour font",
     [](options &o, const std::string &v) -> outcome {
         // The style options set this flag so that parse_options can refuse them when there is no
         // text to draw. The font is not looked up here, so a wrong name does not show up as a
         // usage error at this point.
         o.text_styled = true;
         o.text_look.font = v;
         return done{};
     }},
    {"size", "PX", "the text's em in pixels, 1 to 2048 (default 32)",
     [](options &o, const std::string &v) -> outcome {
         o.text_styled = true;
         // Whole pixels only: parse_long refuses "32.5".
         auto px = parse_long(v, 1, largest_text_size);
         if (!px) return bad_usage("--size wants the em in pixels, 1 to 2048, not '" + v + "'");
         o.text_look.size = unsigned(*px);
         return done{};
     }},
    {"colour", "RRGGBB[AA]", "the text's colour (default ffffff)",
     [](options &o, const std::string &v) -> outcome {
         o.text_styled = true;
         auto k = parse_text_colour(v);
         if (!k) return bad_usage("--colour wants RRGGBB or RRGGBBAA, not '" + v + "'");
         o.text_look.colour = *k;
         return done{};
     }},
    {"background", "RRGGBB[AA]",
     "under the text (default: none, its coverage\nsent as alpha over what the canvas shows; "
     "moving text: 000000)",
     [](options &o, const std::string &v) -> outcome {
         o.text_styled = true;
         auto k = parse_text_colour(v);
         if (!k) return bad_usage("--background wants RRGGBB or RRGGBBAA, not '" + v + "'");
         o.text_look.background = *k;
         return done{};
     }},
    {"align", "A", "the text's lines: left (default), centre or right",
     [](options &o, const std::string &v) -> outcome {
         o.text_styled = true;
         // Both spellings of centre are accepted, though the help and the error message name one.
         if (v == "left")
             o.text_look.align = text_align::left;
         else if (v == "centre" || v == "center")
             o.text_look.align = text_align::centre;
         else if (v == "right")
             o.text_look.align = text_align::right;
         else
             return bad_usage("--align wants left, centre or right, not '" + v + "'");
         return done{};
     }},
    {"scroll", "PX",
     "move the text right to left at PX pixels per second, 1 to 100000,\nacross the box of "
     "--fit (or a wall's width) at --fps (default 30);\nonce, or round and round with --loop",
     [](options &o, const std::string &v) -> outcome {
         o.text_styled = true;
         // Speeds below 1 are refused, which leaves 0 to mean "not scrolling" in text_checked.
         auto speed = parse_number(v, 1, largest_scroll_speed);
         if (!speed)
             return bad_usage("--scroll wants pixels per second, 1 to 100000, not '" + v + "'");
         o.scroll = *speed;
         return done{};
     }},
    {"quiet", nullptr, "no progress line and no summary",
     [](options &o, const std::string &) -> outcome {
         o.quiet = true;
         return done{};
     }},
    {"help", nullptr, "this text (also -h)",
     [](options &o, const std::string &) -> outcome {
         // parse_options returns as soon as this is set, so help is given even if the rest of the
         // command line would be refused.
         o.help = true;
         return done{};
     }},
    // Sources made from the value alone.
    {"fill", "WxH:RRGGBB[AA]", nullptr, nullptr, open_fill},
    {"test-card", "WxH", nullptr, nullptr, open_test_card},
};

// "a, b or c".
std::string one_of(const std::vector<std::string> &names) {
    std::string text;
    // The first name gets no separator, the last " or ", those between a comma: two names give "a
    // or b", three give "a, b or c". As the first name is tested first, a single one stands alone.
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

// The options that make a source from their value, as "--fill", "--test-card".
std::vector<std::string> made_options() {
    // Read from the table, so error messages name a newly added source without being edited.
    std::vector<std::string> names;
    for (const option_row &r : rows)
        if (r.made) names.push_back(std::string("--") + r.name);
    return names;
}

// Both lists are taken by value, so the caller's list stays as it was and calls can be nested.
// With "IMAGE" in front, "--fill" and "--test-card" become "IMAGE", "--fill", "--test-card".
std::vector<std::string> with(std::vector<std::string> names, std::vector<std::string> more,
                              bool in_front) {
    names.insert(in_front ? names.begin() : names.end(), more.begin(), more.end());
    return names;
}

std::string make_usage() {
    std::string text = usage_head;
    // The help texts start at this column. "  --at X,Y" has 10 characters and gets 9 spaces; "
    // --input-format NAME" has 21, past the column, and gets two.
    constexpr size_t column = 19;
    for (const option_row &r : rows) {
        // Rows without help text are left out of the table; their options are shown among the
        // usage lines at the top instead.
        if (!r.help) continue;
        std::string line =
            std::string("  --") + r.name + (r.value ? std::string(" ") + r.value : "");
        line += line.size() < column ? std::string(column - line.size(), ' ') : "  ";
        for (const char *c = r.help; *c; ++c) {
            line += *c;
            // A line break inside a help text is followed by the column's width in spaces, so the
            // rows' own texts must not indent their further lines.
            if (*c == '\n') line += std::string(column, ' ');
        }
        text += line + "\n";
    }
    return text + usage_tail;
}

// --text and --text-file against the options that cannot go with them.
result<options> text_checked(options o, int argc) {
    if (o.text && !o.text_file.empty())
        return bad_usage("--text and --text-file both name the text: give one");
    // `optind < argc` means that a plain argument is left over, which would be a second source
    // beside the text.
    if (o.video || !o.made.empty() || optind < argc || !o.input_format.empty())
        return bad_usage("--text draws text: give no " +
                         one_of(with(with(made_options(), {"IMAGE"}, true),
                                     {"--video", "--input-format"}, false)) +
                         " with it");
    // "-" means standard input for --text alone; a --text-file of that name is not treated as
    // lines here.
    const bool lines = o.text && *o.text == "-";
    if (o.scroll > 0 && lines)
        return bad_usage("--scroll moves one text: not lines from standard input (--text -)");
    if (o.loop && lines)
        return bad_usage("--loop paints a text or a ticker again: lines from standard input "
                         "(--text -) cannot be read again");
    // The text needs a width to cross, and either the box or the wall gives one; without them
    // there is nothing to measure the run by.
    if (o.scroll > 0 && !o.fit && o.wall.empty())
        return bad_usage("--scroll needs a box to cross: --fit WxH (or a wall, as wide as the "
                         "wall)");
    // Frames are made at a chosen rate for scrolling text only, so --fps with a still text or
    // lines is refused, not ignored.
    if (o.fps > 0 && o.scroll == 0) return bad_usage("--fps is for --scroll, not other text");
    if (o.dither) return bad_usage("--dither is for pictures, not --text");
    return o;
}

} // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const option_row> option_table() {
    return rows;
}

const char *usage_text() {
    // Built on the first call and kept, so the returned pointer stays valid and the caller must
    // not free it.
    static const std::string text = make_usage();
    return text.c_str();
}

result<options> parse_options(int argc, char **argv) {
    std::vector<option> long_options;
    // An option's code is 256 plus its row number: the first row gets 256, the second 257.
    // Starting above the character codes keeps them apart from 'h' and from the '?' that
    // getopt_long returns for an error.
    for (const option_row &r : rows)
        long_options.push_back(
            {r.name, r.value ? required_argument : no_argument, nullptr, int(256 + (&r - rows))});
    // getopt_long finds the end of the list by this zero entry, so it has to come last.
    long_options.push_back({nullptr, 0, nullptr, 0});
    options o;
    // Stops getopt from printing its own message; errors go back to the caller as a usage error
    // instead.
    opterr = 0;
    int c;
    // getopt_long moves plain arguments behind the options unless POSIXLY_CORRECT is set, so after
    // the loop they are found from argv[optind] on, even if typed first.
    while ((c = getopt_long(argc, argv, "h", long_options.data(), nullptr)) != -1) {
        if (c == 'h') {
            o.help = true;
            return o;
        }
        // Has to come before the table is indexed: a '?' is 63, and 63 - 256 would be a negative
        // index.
        if (c < 256 || c >= 256 + int(std::size(rows)))
            return bad_usage(std::string("unknown option or missing value: ") + argv[optind - 1]);
        const option_row &r = rows[c - 256];
        // optarg is null for an option without a value, and a std::string must not be built from a
        // null pointer.
        const std::string value = optarg ? optarg : "";
        if (r.made) {
            // Giving the same option again replaces its value, so two --fill count as one source
            // with the later value. --fill with --test-card makes two entries, which the count of
            // sources below refuses.
            auto same = std::find_if(o.made.begin(), o.made.end(),
                                     [&](const made_source &m) { return m.option == r.name; });
            if (same != o.made.end())
                same->value = value;
            else
                o.made.push_back({r.name, value, r.made});
            // These rows have no setter, so control must not reach the call of r.set below.
            continue;
        }
        if (outcome set = r.set(o, value); !set) return set.failed();
        if (o.help) return o;
    }
    // Counts the command line alone: FBCANVAS_HOST or FBCANVAS_PORT in the environment does not
    // clash with --wall.
    const bool host_or_port = o.host_given || o.port_given;
    if (!o.wall.empty() && host_or_port)
        return bad_usage("--wall names the canvases: give either --wall or --host and --port");
    // With a wall the variables are not read at all, so a bad FBCANVAS_PORT is not reported there.
    if (o.wall.empty()) {
        if (outcome from_environment = destination_from_environment(o, o.host_given, o.port_given);
            !from_environment)
            return from_environment.failed();
    }
    const std::vector<std::string> made = made_options();
    bool timing = o.fps > 0 || o.refresh_given;
    // Has to come before the test of `text_styled`, which would otherwise refuse the style options
    // for real text too.
    if (o.text || !o.text_file.empty()) return text_checked(std::move(o), argc);
    if (o.text_styled)
        return bad_usage("--font, --size, --colour, --background, --align and --scroll are for "
                         "--text and --text-file");
    if (o.video) {
        if (!o.made.empty() || argc - optind > 1)
            return bad_usage("--video plays one FILE or standard input: give no " +
                             one_of(with(made, {"IMAGE"}, true)) + " with it");
        // Without a FILE the path stays empty, which this branch reads as standard input, the same
        // as "-".
        if (optind < argc) o.image_path = argv[optind];
        if (o.loop && (o.image_path.empty() || o.image_path == "-"))
            return bad_usage(
                "--loop plays a video file again from its start: standard input cannot "
                "be played again");
        if (outcome readable = readable_input(o.image_path); !readable) return readable.failed();
        return o;
    }
    if ((!o.input_format.empty() || !o.input_options.empty()) && !o.made.empty())
        return bad_usage("--input-format and --input-option are for FILE or a device, not " +
                         one_of(made));
    // Options of an input need an input: a FILE is enough, and so is a format alone, but piped
    // data without either is not.
    if (!o.input_options.empty() && o.input_format.empty() && optind == argc)
        return bad_usage("--input-option wants a FILE or --input-format");
    if (timing && !o.made.empty())
        return bad_usage("--fps and --refresh are for --video and animated GIFs, not " +
                         one_of(made));
    // Leftover arguments add 1 however many there are, so the number of names is tested separately
    // below: "a.png b.png" counts as one source and is refused for its two names.
    int sources = (optind < argc) + int(o.made.size());
    // With no source named, piped input is taken as "-". A format given without a device leaves
    // the path empty instead, even when standard input is a pipe.
    if (sources == 0 && argc == optind && (piped_input() || !o.input_format.empty())) {
        o.image_path = o.input_format.empty() ? "-" : "";
        return o;
    }
    if (sources != 1 || argc - optind > 1)
        return bad_usage("give exactly one of " +
                         one_of(with(with(made, {"IMAGE"}, true), {"--video"}, false)));
    if (optind < argc) o.image_path = argv[optind];
    // Asked for "-" alone: with --fill or --test-card the path is empty, and readable_input would
    // take that for standard input and refuse them on a terminal.
    if (o.image_path == "-")
        if (outcome readable = readable_input(o.image_path); !readable) return readable.failed();
    return o;
}
