/*
 * Turns the command line and two environment variables into an options value, or into a usage
 * error that says what was wrong. parse_options works in two passes: a getopt_long loop stores the
 * values and checks most of them by range, then the tests after the loop judge combinations, which
 * must wait because options may come in any order. Those tests split by source: text first, then
 * raw video, then files, devices and generated pictures. The texts of --fill and --test-card are
 * only stored there; source_image parses them later and makes the picture.
 */
#include "options.h"

#include "wire_limits.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <optional>
#include <sys/stat.h>

namespace {

// The default rate brings a 1920x1080 image to a server on the same machine without overflowing
// its socket's default receive buffer; see the README's notes on pacing.
const char *const usage =
    "usage: fbcanvas-send [options] FILE|-\n"
    "       fbcanvas-send [options] --input-format NAME [--input-option KEY=VALUE] DEVICE\n"
    "       fbcanvas-send [options] --fill WxH:RRGGBB[AA]\n"
    "       fbcanvas-send [options] --test-card WxH\n"
    "       fbcanvas-send [options] [--fps N] [--refresh S] --video WxH [FILE|-]\n"
    "       fbcanvas-send [options] [text options] --text TEXT|- | --text-file FILE\n"
    "\n"
    "Paints a picture or plays a video onto an fbcanvas server: FILE is anything FFmpeg's\n"
    "libraries open (PNG, JPEG, GIF, WebP, BMP, TIFF, APNG, PPM; MP4, MKV, WebM, MOV, AVI,\n"
    "MPEG-TS, NUT); - or piped standard input is probed the same way. Alpha is sent as alpha;\n"
    "fully transparent pixels are not sent. Animations and videos play their frames at their\n"
    "own times; transparent pixels of a GIF keep what is on the screen. --input-format opens\n"
    "a device as ffmpeg's -f does (x11grab :0.0, v4l2 /dev/video0), played as frames arrive.\n"
    "--video plays raw rgb24 frames of W x H from FILE or standard input as they arrive, e.g.\n"
    "  ffmpeg -i clip.mp4 -vf scale=640:-2 -f rawvideo -pix_fmt rgb24 - | fbcanvas-send --video "
    "640x360\n"
    "Moving pictures send only the pixels that changed, follow the clock and skip frames that\n"
    "cannot be sent in time; the last frame is always shown.\n"
    "\n"
    "options:\n"
    "  --host HOST      server name or address, IPv4 or IPv6 (default: $FBCANVAS_HOST, else\n"
    "                   localhost)\n"
    "  --port PORT      UDP port (default: $FBCANVAS_PORT, else 5005)\n"
    "  --wall FILE      several canvases as one large one, instead of --host and --port:\n"
    "                   FILE has a line HOST PORT X Y W H for each canvas, which shows the\n"
    "                   WxH rectangle at X,Y; lines starting with # are comments\n"
    "  --at X,Y         position of the image's top left pixel (default 0,0)\n"
    "  --type T         record type: auto (default: each pixel in the most compact type that\n"
    "                   carries it exactly) or 0 to 5\n"
    "  --fit WxH        scale the picture, or every frame, to fit inside W x H (each 1 to\n"
    "                   65535), keeping its aspect ratio, down or up\n"
    "  --dither         with --type 4 or 5, diffuse the colours' lost bits to their neighbours\n"
    "                   instead of cutting them (moving pictures: an ordered dither, stable\n"
    "                   from frame to frame); other types are exact and need none\n"
    "  --rate N         datagrams per second, in any 50 ms at most N/20 + 32 (default\n"
    "                   20000); for a wall, for each of its canvases\n"
    "  --loop           paint or play again and again until interrupted (not for standard\n"
    "                   input with --video)\n"
    "  --video WxH      raw rgb24 video of W x H pixels\n"
    "  --fps N          frames per second, 1 to 240, fractions allowed (default 25 for video;\n"
    "                   for a GIF it replaces the stored delays)\n"
    "  --refresh S      send the frame then due whole every S seconds, so that lost datagrams\n"
    "                   heal (default 2; 0 never)\n"
    "  --input-format NAME  open FILE or DEVICE with this FFmpeg input (ffmpeg's -f), e.g.\n"
    "                   x11grab, v4l2, or a demuxer such as nut\n"
    "  --input-option KEY=VALUE  an option of that input (repeatable), e.g. video_size=1280x720,\n"
    "                   framerate=15, draw_mouse=0\n"
    "  --no-autorotate  show pictures and videos as stored, not turned upright by their EXIF\n"
    "                   Orientation or display matrix\n"
    "  --text TEXT      draw TEXT (\\n starts a line; with --fit, lines break between words\n"
    "                   to its width); - draws each line read from standard input in place of\n"
    "                   the last, as a moving picture (in a box of --fit, else one line high\n"
    "                   and 1920 pixels or the wall wide)\n"
    "  --text-file FILE the text of FILE\n"
    "  --font FONT      a fontconfig pattern as fc-match takes it (\"DejaVu Sans:bold\") or a\n"
    "                   font file (default sans-serif); glyphs it lacks come from the fonts\n"
    "                   fontconfig ranks next\n"
    "  --size PX        the em in pixels, 1 to 2048 (default 32)\n"
    "  --colour RRGGBB[AA]  the text's colour (default ffffff)\n"
    "  --background RRGGBB[AA]  drawn under the text (default: none, the text's coverage is\n"
    "                   sent as alpha over what the canvas shows; moving text: 000000)\n"
    "  --align A        left (default), centre or right\n"
    "  --scroll PX      move the text right to left at PX pixels per second, 1 to 100000,\n"
    "                   across the box of --fit (or a wall's width), at --fps (default 30);\n"
    "                   once, or round and round with --loop\n"
    "  --quiet          no progress line and no summary\n"
    "  --help           this text\n"
    "\n"
    "environment: FBCANVAS_HOST and FBCANVAS_PORT name the canvas when --host and --port\n"
    "are not given (not with --wall)\n"
    "\n"
    "exit status: 0 painted, 1 failed (image, video, host, network, a canvas of a wall that\n"
    "refused the datagrams), 2 bad usage (a bad wall file too), 130 interrupted (Ctrl-C): a\n"
    "still before it was painted whole, or a moving picture before its end; a still painted\n"
    "again and again with --loop ends with 0 when interrupted\n";

// The whole text must be the number, within low and high inclusive. Empty text is refused first,
// because strtol would read it as 0 and leave end at the terminator, which looks like success.
std::optional<long> parse_long(const std::string &text, long low, long high) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number fail.
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    // end shows where the number stopped: "12px" stops at the p and is refused, not cut to 12.
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

// "AxB" with the separator `sep`, each part a number in [low, high].
std::optional<std::pair<long, long>> parse_pair(const std::string &text, char sep, long low,
                                                long high) {
    // The first separator splits, and parse_long refuses what is left over: "1x2x3" becomes "1"
    // and "2x3", and the second fails. A missing part, as in "x5", fails as empty text.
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
    // With standard input closed fstat fails, and the short circuit keeps the unfilled st from
    // being read.
    return fstat(0, &st) == 0 &&
           (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode));
}

using limits::max_area;
using limits::max_fit;
using limits::max_side;

// Both sides are at least 1, so callers need not handle empty pictures. The area is checked after
// the sides, when the factors are already bounded by max_side.
std::optional<std::pair<long, long>> parse_size(const std::string &text) {
    auto size = parse_pair(text, 'x', 1, max_side);
    if (size && size->first * size->second > max_area) return std::nullopt;
    return size;
}

// A decimal number in [low, high]; fractions allowed.
std::optional<double> parse_number(const std::string &text, double low, double high) {
    char *end = nullptr;
    double value = strtod(text.c_str(), &end);
    // The range is written as a negated "inside" test because strtod also accepts "nan": it
    // compares false with both bounds and so is refused, where "value < low || value > high" would
    // let it through.
    if (text.empty() || *end != '\0' || !(value >= low && value <= high)) return std::nullopt;
    return value;
}

// "640x480:ff8000" gives a 640x480 picture of red 255, green 128, blue 0 and, with no fourth pair,
// alpha 255.
result<rgba_image> make_fill(const std::string &text) {
    size_t colon = text.find(':');
    // Without a colon, substr(0, npos) is the whole text, so the size may still parse; the hex
    // part is then empty and fails the length test.
    auto size = parse_size(text.substr(0, colon));
    std::string hex = colon == std::string::npos ? "" : text.substr(colon + 1);
    // The digits are checked here because stoul throws on text that is no number, and would also
    // take signs and spaces.
    bool hex_ok = (hex.size() == 6 || hex.size() == 8) &&
                  hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!size || !hex_ok)
        return bad_usage("--fill wants WxH:RRGGBB or WxH:RRGGBBAA (at most " +
                         std::to_string(max_area) + " pixels), not '" + text + "'");
    // i counts digits, not bytes: in "ff8000", byte(2) reads "80", which is 128. Call it only once
    // hex_ok is known to hold.
    auto byte = [&](size_t i) { return uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)); };
    return solid_image(unsigned(size->first), unsigned(size->second), byte(0), byte(2), byte(4),
                       hex.size() == 8 ? byte(6) : 255);
}

// An IPv6 address may come in brackets, as in URLs.
std::string without_brackets(const std::string &host) {
    // "[::1]" becomes "::1". The size test leaves a bare "[]" as it is, so stripping never yields
    // an empty host.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// FBCANVAS_HOST and FBCANVAS_PORT stand in for --host and --port that are not given; an empty
// variable counts as unset.
outcome destination_from_environment(options &o, bool host_given, bool port_given) {
    const char *host = getenv("FBCANVAS_HOST"), *port = getenv("FBCANVAS_PORT");
    if (!host_given && host && *host) {
        o.host = without_brackets(host);
    }
    // The variable is checked only when it would be used, so a bad FBCANVAS_PORT does not stop a
    // run that gives --port.
    if (!port_given && port && *port) {
        if (!parse_long(port, 1, 65535))
            return bad_usage("FBCANVAS_PORT wants a number from 1 to 65535, not '" +
                             std::string(port) + "'");
        o.port = port;
    }
    return done{};
}

} // namespace

const char *usage_text() {
    return usage;
}

// The first bad value ends the parse. An option given twice keeps its last value, except
// --input-option, which adds up. The scan relies on getopt's process-wide optind, which this
// function does not reset before it starts.
result<options> parse_options(int argc, char **argv) {
    enum {
        // The codes start above the character range, so none can equal the '?' that getopt_long
        // returns for an error.
        host = 256,
        port,
        at,
        type,
        rate,
        loop,
        quiet,
        fill,
        card,
        video,
        fps,
        refresh,
        fit,
        dither,
        wall,
        input_format,
        input_option,
        no_autorotate,
        text,
        text_file,
        font,
        text_size,
        colour,
        background,
        align,
        scroll,
        help
    };
    // The null third column makes getopt_long return the code in the fourth, so both spellings of
    // colour reach one case. Unambiguous abbreviations are accepted too (--ali for --align), so a
    // new name can make one that worked ambiguous. The row of zeros ends the table.
    static const option long_options[] = {
        {"host", required_argument, nullptr, host},
        {"port", required_argument, nullptr, port},
        {"at", required_argument, nullptr, at},
        {"type", required_argument, nullptr, type},
        {"rate", required_argument, nullptr, rate},
        {"loop", no_argument, nullptr, loop},
        {"quiet", no_argument, nullptr, quiet},
        {"fill", required_argument, nullptr, fill},
        {"test-card", required_argument, nullptr, card},
        {"video", required_argument, nullptr, video},
        {"fps", required_argument, nullptr, fps},
        {"refresh", required_argument, nullptr, refresh},
        {"fit", required_argument, nullptr, fit},
        {"dither", no_argument, nullptr, dither},
        {"wall", required_argument, nullptr, wall},
        {"input-format", required_argument, nullptr, input_format},
        {"input-option", required_argument, nullptr, input_option},
        {"no-autorotate", no_argument, nullptr, no_autorotate},
        {"text", required_argument, nullptr, text},
        {"text-file", required_argument, nullptr, text_file},
        {"font", required_argument, nullptr, font},
        {"size", required_argument, nullptr, text_size},
        {"colour", required_argument, nullptr, colour},
        {"color", required_argument, nullptr, colour},
        {"background", required_argument, nullptr, background},
        {"align", required_argument, nullptr, align},
        {"scroll", required_argument, nullptr, scroll},
        {"help", no_argument, nullptr, help},
        {nullptr, 0, nullptr, 0}};
    options o;
    // The values alone do not tell whether an option was given. host_or_port serves the conflict
    // with --wall; the two separate flags decide which environment variable may step in.
    bool refresh_given = false, host_or_port = false, host_given = false, port_given = false;
    bool styled = false; // a text option given
    // Silences getopt's own messages, so that the returned error is the only report.
    opterr = 0;
    int c;
    // getopt_long moves operands behind the options as it goes, so after the loop argv[optind] up
    // to argv[argc - 1] are the operands, even when a FILE came before some options.
    while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        // optarg is null for an option that takes no value, and a std::string must not be built
        // from null.
        std::string value = optarg ? optarg : "";
        switch (c) {
        case host:
            host_or_port = host_given = true;
            o.host = without_brackets(value);
            if (o.host.empty()) return bad_usage("--host wants a name or an address");
            break;
        case port:
            host_or_port = port_given = true;
            if (!parse_long(value, 1, 65535))
                return bad_usage("--port wants a number from 1 to 65535, not '" + value + "'");
            o.port = value;
            break;
        case at: {
            // Negative places are allowed, so a picture may start left of or above the origin:
            // "-10,20" gives at_x -10 and at_y 20.
            auto xy = parse_pair(value, ',', -max_side, max_side);
            if (!xy) return bad_usage("--at wants X,Y, not '" + value + "'");
            o.at_x = xy->first, o.at_y = xy->second;
            break;
        }
        case type:
            // -1 lies outside the record types 0 to 5 and so can mark the automatic choice.
            if (value == "auto")
                o.type = -1;
            else if (auto t = parse_long(value, 0, 5))
                o.type = int(*t);
            else
                return bad_usage("--type wants auto or 0 to 5, not '" + value + "'");
            break;
        case rate:
            if (auto r = parse_number(value, 1, 1e7))
                o.rate = *r;
            else
                return bad_usage("--rate wants datagrams per second, 1 to 10000000, not '" + value +
                                 "'");
            break;
        case video:
            if (auto size = parse_size(value)) {
                o.video = true;
                o.video_width = unsigned(size->first), o.video_height = unsigned(size->second);
            } else {
                return bad_usage("--video wants WxH, each from 1 to " + std::to_string(max_side) +
                                 " (at most " + std::to_string(max_area) + " pixels), not '" +
                                 value + "'");
            }
            break;
        case fps:
            if (auto f = parse_number(value, 1, 240))
                o.fps = *f;
            else
                return bad_usage("--fps wants frames per second, 1 to 240, not '" + value + "'");
            break;
        case refresh:
            // Needs a flag of its own because 0 is a valid value here, meaning never.
            refresh_given = true;
            if (auto r = parse_number(value, 0, 1e6))
                o.refresh = *r;
            else
                return bad_usage("--refresh wants seconds, 0 (never) or more, not '" + value + "'");
            break;
        case fit:
            // Uses parse_pair and not parse_size: the box has its own limit, max_fit, and no limit
            // on its area.
            if (auto box = parse_pair(value, 'x', 1, max_fit))
                o.fit = picture_size{unsigned(box->first), unsigned(box->second)};
            else
                return bad_usage("--fit wants WxH, each 1 to 65535, not '" + value + "'");
            break;
        case dither: o.dither = true; break;
        case loop: o.loop = true; break;
        case quiet: o.quiet = true; break;
        // Stored as text, as is the test card's size. A malformed one passes this function and is
        // reported by source_image.
        case fill: o.fill = value; break;
        case card: o.test_card = value; break;
        case wall:
            if (value.empty()) return bad_usage("--wall wants a file");
            o.wall = value;
            break;
        case input_format:
            if (value.empty()) return bad_usage("--input-format wants a name, e.g. x11grab");
            o.input_format = value;
            break;
        case input_option: {
            // The first = splits, so a value may hold more of them: "a=b=c" is key "a" with value
            // "b=c". An empty value is accepted, an empty key is not.
            const size_t eq = value.find('=');
            if (eq == 0 || eq == std::string::npos)
                return bad_usage("--input-option wants KEY=VALUE, not '" + value + "'");
            o.input_options.emplace_back(value.substr(0, eq), value.substr(eq + 1));
            break;
        }
        case no_autorotate: o.autorotate = false; break;
        // o.text is an optional, so an empty TEXT still counts as given. For --text-file an empty
        // string means not given, which is why its case refuses one.
        case text: o.text = value; break;
        case text_file:
            if (value.empty()) return bad_usage("--text-file wants a file");
            o.text_file = value;
            break;
        case font:
            // Set by the options that only make sense with text, --scroll among them, so that the
            // test after the loop can refuse them when no text was given.
            styled = true;
            o.text_look.font = value;
            break;
        case text_size:
            styled = true;
            if (auto px = parse_long(value, 1, largest_text_size))
                o.text_look.size = unsigned(*px);
            else
                return bad_usage("--size wants the em in pixels, 1 to 2048, not '" + value + "'");
            break;
        case colour:
        case background: {
            styled = true;
            const char *name = c == colour ? "--colour" : "--background";
            // Parsed and checked before the target is chosen, because choosing the background
            // creates it with emplace(), and its presence is what says there is one.
            auto k = parse_text_colour(value);
            if (!k)
                return bad_usage(std::string(name) + " wants RRGGBB or RRGGBBAA, not '" + value +
                                 "'");
            (c == colour ? o.text_look.colour : o.text_look.background.emplace()) = *k;
            break;
        }
        case align:
            styled = true;
            if (value == "left")
                o.text_look.align = text_align::left;
            else if (value == "centre" || value == "center")
                o.text_look.align = text_align::centre;
            else if (value == "right")
                o.text_look.align = text_align::right;
            else
                return bad_usage("--align wants left, centre or right, not '" + value + "'");
            break;
        case scroll:
            styled = true;
            if (auto v = parse_number(value, 1, 100000))
                o.scroll = *v;
            else
                return bad_usage("--scroll wants pixels per second, 1 to 100000, not '" + value +
                                 "'");
            break;
        // Returns at once, past the tests below. Order matters: "--help --fps 0" gives the help,
        // while "--fps 0 --help" reports the bad rate.
        case help: o.help = true; return o;
        default:
            // getopt_long has already stepped past the argument it rejected, so that one is at
            // optind - 1.
            return bad_usage(std::string("unknown option or missing value: ") + argv[optind - 1]);
        }
    }
    if (!o.wall.empty() && host_or_port)
        return bad_usage("--wall names the canvases: give either --wall or --host and --port");
    // A wall file names its own hosts and ports, so the environment is not consulted for one, and
    // a bad FBCANVAS_PORT does not matter there.
    if (o.wall.empty()) {
        if (outcome from_environment = destination_from_environment(o, host_given, port_given);
            !from_environment)
            return from_environment.failed();
    }
    // A given --fps is at least 1, so a value above 0 shows that it was given.
    bool timing = o.fps > 0 || refresh_given;
    // The branches for text and for raw video both end in a return, so the tests after them
    // concern only files, devices, fills and test cards.
    if (o.text || !o.text_file.empty()) {
        if (o.text && !o.text_file.empty())
            return bad_usage("--text and --text-file both name the text: give one");
        if (o.video || !o.fill.empty() || !o.test_card.empty() || optind < argc ||
            !o.input_format.empty())
            return bad_usage("--text draws text: give no IMAGE, --fill, --test-card, --video or "
                             "--input-format with it");
        // Only a TEXT that is exactly "-" means standard input; a longer text may start with a
        // dash.
        const bool lines = o.text && *o.text == "-";
        if (o.scroll > 0 && lines)
            return bad_usage("--scroll moves one text: not lines from standard input (--text -)");
        // The box sets how far the text travels. With --wall the wall's width serves, so --fit may
        // be left out.
        if (o.scroll > 0 && !o.fit && o.wall.empty())
            return bad_usage("--scroll needs a box to cross: --fit WxH (or a wall, as wide as "
                             "the wall)");
        // Text that does not scroll has no frame rate to set; a given --scroll is at least 1, so 0
        // means it was not given.
        if (o.fps > 0 && o.scroll == 0)
            return bad_usage("--fps is for --scroll (and --video and animated GIFs)");
        if (o.dither) return bad_usage("--dither is for pictures, not --text");
        return o;
    }
    // No text source was given if control gets here, so a text option would have no effect; it is
    // refused instead of ignored.
    if (styled)
        return bad_usage("--font, --size, --colour, --background, --align and --scroll are for "
                         "--text and --text-file");
    if (o.video) {
        if (!o.fill.empty() || !o.test_card.empty() || argc - optind > 1)
            return bad_usage("--video plays one FILE or standard input: give no IMAGE, --fill or "
                             "--test-card with it");
        if (optind < argc) o.image_path = argv[optind];
        // Standard input has two spellings here, no operand (the path stays empty) and "-", and
        // both must be refused with --loop.
        if (o.loop && (o.image_path.empty() || o.image_path == "-"))
            return bad_usage(
                "--loop plays a video file again from its start: standard input cannot "
                "be played again");
        return o;
    }
    if ((!o.input_format.empty() || !o.input_options.empty()) &&
        (!o.fill.empty() || !o.test_card.empty()))
        return bad_usage("--input-format and --input-option are for FILE or a device, not "
                         "--fill or --test-card");
    // Without an operand or a format the input could only be piped standard input, which must then
    // be named as "-" for the options to apply.
    if (!o.input_options.empty() && o.input_format.empty() && optind == argc)
        return bad_usage("--input-option wants a FILE or --input-format");
    // A FILE is let through with these options, since its name does not tell whether it holds one
    // frame or many.
    if (timing && (!o.fill.empty() || !o.test_card.empty()))
        return bad_usage("--fps and --refresh are for --video and animated GIFs, not --fill or "
                         "--test-card");
    // Each test adds 0 or 1, so several operands count as one source. That is why the test below
    // also looks at argc - optind: "a.png b.png" gives sources 1 but two operands.
    int sources = (optind < argc) + !o.fill.empty() + !o.test_card.empty();
    // With no source named, piped input is taken as "-", while --input-format goes first and
    // leaves the path empty, for an input opened without a name. On a terminal neither holds and
    // control falls to the usage error, so the program does not wait for typed input.
    if (sources == 0 && argc == optind && (piped_input() || !o.input_format.empty())) {
        o.image_path = o.input_format.empty() ? "-" : "";
        return o;
    }
    if (sources != 1 || argc - optind > 1)
        return bad_usage("give exactly one of IMAGE, --fill, --test-card or --video");
    // For a fill or a test card there is no operand, and image_path keeps its default.
    if (optind < argc) o.image_path = argv[optind];
    return o;
}

// Expects options that parse_options accepted, where a fill and a test card do not occur together.
// For the other sources it returns a failure, so callers must ask only when one of the two is set.
result<rgba_image> source_image(const options &o) {
    if (!o.fill.empty()) return make_fill(o.fill);
    if (!o.test_card.empty()) {
        auto size = parse_size(o.test_card);
        if (!size)
            return bad_usage("--test-card wants WxH (at most " + std::to_string(max_area) +
                             " pixels), not '" + o.test_card + "'");
        // parse_size has made both sides at least 1, so the casts lose no sign and test_card gets
        // no empty picture.
        return test_card(unsigned(size->first), unsigned(size->second));
    }
    return failure("no fill or test card given");
}
