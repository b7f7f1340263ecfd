/*
 * Turns the parsed options into the one frame source that gets played. The kinds are tested in a
 * fixed order, raw video, then text, then a made source, and whatever is left goes to the media
 * opener, so an earlier kind wins if several are set. Text is read from its file or unescaped here
 * before it is handed on, and a failure travels back as a value.
 */
#include "sources.h"

#include "media.h"
#include "text.h"
#include "video.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

result<std::string> read_text_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return failure("cannot read --text-file '" + path + "': " + strerror(errno));
    std::ostringstream text;
    // An empty file sets failbit on `text`, not on `in`, so it passes the test below and gives an
    // empty string.
    text << in.rdbuf();
    if (in.bad()) return failure("cannot read --text-file '" + path + "'");
    std::string s = text.str();
    // Only one is removed: "a\n\n" keeps a blank second line.
    if (!s.empty() && s.back() == '\n') s.pop_back(); // the line feed ending the last line
    return s;
}

// The two characters \n in --text start a line, as a line feed does; \\ is one backslash.
std::string with_line_breaks(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            out += text[i + 1] == 'n' ? '\n' : '\\';
            // Skipping the second character keeps an escaped backslash from pairing again: \\n
            // gives a backslash and an n, not a line break.
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

// --text (a still, "-" for lines from standard input, a ticker with --scroll) or --text-file.
result<std::unique_ptr<frame_source>> open_text_option(const options &o, pipeline_clock &clock,
                                                       unsigned wall_width) {
    text_source_settings s;
    s.style = o.text_look;
    s.scroll = o.scroll, s.fps = o.fps > 0 ? o.fps : 30, s.loop = o.loop, s.box = o.fit;
    s.across = wall_width;
    if (o.text && *o.text == "-") {
        // Descriptor 0 is standard input.
        s.lines_fd = 0;
    } else if (o.text) {
        s.text = with_line_breaks(*o.text);
    } else {
        result<std::string> file = read_text_file(o.text_file);
        if (!file) return file.failed();
        s.text = std::move(*file);
    }
    return open_text(s, clock);
}

} // namespace

result<std::unique_ptr<frame_source>> open_source(const options &o, pipeline_clock &clock,
                                                  unsigned wall_width) {
    if (o.video)
        return open_video(
            {o.image_path, o.video_width, o.video_height, o.fps > 0 ? o.fps : 25, o.loop}, clock);
    if (o.text || !o.text_file.empty()) return open_text_option(o, clock, wall_width);
    if (!o.made.empty()) return o.made.front().open(o.made.front().value, {clock, o.loop});
    // The rate passes through unchanged, 0 included, unlike the 25 and 30 filled in above.
    media_settings m{
        {o.image_path, o.input_format, o.input_options, {}}, o.fps, o.loop, o.autorotate, o.fit};
    return open_media(m, clock);
}
