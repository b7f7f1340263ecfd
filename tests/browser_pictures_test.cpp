// Pictures as a browser shows them: each file, made here, is rendered by headless Chromium in an
// <img> on a page of a colour no picture uses, and played by fbcanvas-send to the server's own
// receive loop on a memory framebuffer; the screen ends as the browser's page shows the picture
// (an animation's last frame: every file plays once). Where the page shows through (transparent
// pixels), the canvas keeps what was painted there before and is not compared.
#include "browser.h"
#include "colour_maths.h"
#include "gif_writer.h"
#include "loopback_server.h"
#include "picture_files.h"
#include "run_process.h"
#include "test_files.h"
#include "test_pictures.h"
#include "until_exact.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <stb_image.h>
#include <stb_image_write.h>

namespace {

using namespace std::chrono_literals;
using namespace picture_files;
using colour = std::array<uint8_t, 3>;

// Both the browser's window and the server's framebuffer have this size, so one index reaches the
// same pixel in either. It is larger than any picture here, upright or turned, which leaves a
// margin where painting outside the picture would show.
constexpr unsigned view_width = 160, view_height = 120;
// The page written in browser_view must have this same colour as its background: the comparison
// recognises a pixel where the page shows through by this value alone.
constexpr colour page{255, 0, 255}; // in none of the pictures
// The sides differ so that a picture turned by a quarter is told apart by its size, and the frame
// offsets in disposal_gif are chosen to fit inside them.
constexpr unsigned w = 48, h = 32;

// A path that cannot be opened leaves the stream failed, and the write then does nothing, so that
// case gives false as well.
bool write_file(const std::string &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return bool(out);
}
// Stream buffer iterators take the bytes raw, with no whitespace skipped. A file that cannot be
// opened gives an empty result, not an error.
bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// A failed ASSERT leaves only this function: the maker that called it goes on to its next
// statement, and it is the ASSERT_NO_FATAL_FAILURE around `make` that ends the test.
void run(const std::vector<std::string> &argv) {
    process_outcome made = run_process(argv);
    ASSERT_EQ(made.status, 0) << argv[0] << ": " << made.err;
}

// Three frames of a GIF over a full first frame: the second, a part with transparent pixels,
// is disposed of by `disposal`; the third, another part, shows how. The background index is 3.
bytes disposal_gif(unsigned disposal) {
    auto part = [](unsigned x, unsigned y, unsigned pw, unsigned ph, unsigned seed, unsigned d) {
        gif_frame f{x, y, pw, ph, 10, d, std::vector<uint8_t>(size_t(pw) * ph)};
        // Cells of 3 by 2 pixels share an index, and `seed` shifts the pattern so that overlapping
        // parts differ: column 7, row 3 with seed 5 gives 2 + 1 + 5 = 8 before the remainder. The
        // remainder keeps each index below transparent_index, so a part has no holes until the
        // caller puts them in.
        for (unsigned r = 0; r < ph; ++r)
            for (unsigned c = 0; c < pw; ++c)
                f.indices[r * pw + c] = uint8_t((c / 3 + r / 2 + seed) % transparent_index);
        return f;
    };
    gif_frame first = part(0, 0, w, h, 0, 1);
    // Indices are single bytes, 255 at most, so no pixel can match this value.
    first.transparent = 256; // none
    gif_frame second = part(8, 4, 24, 16, 5, disposal);
    // The width, 24, is no multiple of 7, so the holes move from row to row: columns 0, 7, 14 and
    // 21 in the first, then 4, 11 and 18 in the second.
    for (unsigned i = 0; i < second.indices.size(); i += 7)
        second.indices[i] = transparent_index; // the first frame shows through
    // The second frame covers columns 8 to 31 and rows 4 to 19, this one columns 20 to 43 and rows
    // 12 to 27. Its transparent corner, columns 20 to 25 and rows 12 to 19, lies wholly inside the
    // second, so what is seen through it depends on how the second was disposed of.
    gif_frame third = part(20, 12, 24, 16, 9, 1);
    for (unsigned r = 0; r < 8; ++r)
        for (unsigned c = 0; c < 6; ++c)
            third.indices[r * 24 + c] = transparent_index;
    return gif_file(w, h, {first, second, third}, 3);
}

// Frames for the encoders: opaque gradients, the second with a transparent hole.
std::vector<std::string> frame_files(const std::string &folder, const std::string &name,
                                     unsigned count) {
    // Files are numbered from 0, as in still_0.pam and still_1.pam. A caller that wants the
    // picture with the hole must ask for at least two and take index 1.
    std::vector<std::string> paths;
    for (unsigned k = 0; k < count; ++k) {
        drawn_picture p = gradient_picture(w, h, k);
        if (k == 1) set_alpha(p, 4, 4, 10, 10, 0);
        paths.push_back(folder + name + "_" + std::to_string(k) + ".pam");
        // ASSERT cannot be used in a function that returns a value. This failure is not fatal, so
        // the test is marked failed but still runs on with the path.
        EXPECT_TRUE(write_pam(p, paths.back()));
    }
    return paths;
}

bytes png_of(const drawn_picture &p) {
    bytes out;
    // The encoder hands its output to the callback, which appends, so the result is whole however
    // many pieces it comes in. The last argument is the distance between rows in bytes, four for
    // each pixel.
    stbi_write_png_to_func(
        [](void *context, void *data, int size) {
            auto *to = static_cast<bytes *>(context);
            to->insert(to->end(), static_cast<uint8_t *>(data),
                       static_cast<uint8_t *>(data) + size);
        },
        &out, int(p.width), int(p.height), 4, p.rgba.data(), int(p.width * 4));
    return out;
}

struct picture_case {
    // `name` is both the test's name and its folder's, so it must be unique and made of letters,
    // digits and underscores. `file` may repeat between cases, as disposal.gif does.
    std::string name, file;
    // Makes `file` in the folder.
    std::function<void(const std::string &folder, const std::string &path)> make;
    // A turned JPEG gives its sides swapped, 32 by 48. The same numbers bound the area in which
    // the comparison lets a page-coloured pixel pass.
    unsigned width, height; // as shown
    int tolerance;          // levels, for lossy files decoded by two decoders
    // Zero for a still. browser_view accepts no screenshot as final until this time and a little
    // more has passed.
    double seconds;         // how long the file plays
    // When Chromium cannot show the file: the picture the test drew, as RGB, is the reference.
    std::function<std::vector<uint8_t>()> drawn = nullptr;
};

// GoogleTest finds this by argument type and prints the name in its messages in place of the raw
// bytes of the struct.
void PrintTo(const picture_case &c, std::ostream *out) {
    *out << c.name;
}

// This only lists the cases. Each `make` runs later, inside its own test, so a tool that fails
// there fails that case and not the others.
std::vector<picture_case> picture_cases() {
    std::vector<picture_case> cases;
    // The lambda outlives the loop, so `d` has to be captured by value.
    for (unsigned d : {0u, 1u, 2u, 3u})
        cases.push_back({"gif_disposal_" + std::to_string(d), "disposal.gif",
                         [d](const std::string &, const std::string &path) {
                             ASSERT_TRUE(write_file(path, disposal_gif(d)));
                         },
                         w, h, 0, 0.3});
    cases.push_back({"apng", "clip.png",
                     [](const std::string &folder, const std::string &path) {
                         frame_files(folder, "apng", 3);
                         // The pattern apng_%d.pam matches the names frame_files has just written.
                         // Three frames at 10 a second play for the 0.3 seconds given below. The
                         // format is named because the .png ending alone would make ffmpeg write
                         // still images.
                         run({FFMPEG, "-loglevel", "error", "-y", "-framerate", "10", "-i",
                              folder + "apng_%d.pam", "-pix_fmt", "rgba", "-plays", "1", "-f",
                              "apng", path});
                     },
                     w, h, 0, 0.3});
    cases.push_back({"webp_still", "still.webp",
                     [](const std::string &folder, const std::string &path) {
                         const auto frames = frame_files(folder, "still", 2);
                         // Frame 1 is the one with the transparent hole. Without -exact, cwebp may
                         // change the colours under transparent pixels; with it and -lossless the
                         // file holds the picture exactly, so no tolerance is needed.
                         run({CWEBP, "-quiet", "-lossless", "-exact", frames[1], "-o", path});
                     },
                     w, h, 0, 0});
    cases.push_back({"webp_animated", "clip.webp",
                     [](const std::string &folder, const std::string &path) {
                         const auto frames = frame_files(folder, "anim", 3);
                         // Each -d sets the duration, in milliseconds, of the frame after it: 3
                         // times 100 is the 0.3 seconds below. With -loop 1 the clip stops on its
                         // last frame, which the comparison needs.
                         run({IMG2WEBP, "-loop", "1", "-lossless", "-d", "100", frames[0], "-d",
                              "100", frames[1], "-d", "100", frames[2], "-o", path});
                     },
                     w, h, 0, 0.3});
    cases.push_back(
        {"tiff", "picture.tiff",
         [](const std::string &folder, const std::string &path) {
             const auto frames = frame_files(folder, "tiff", 1);
             run({FFMPEG, "-loglevel", "error", "-y", "-i", frames[0], "-pix_fmt", "rgba", path});
         },
         w, h, 0, 0,
         [] {
             // Chromium has no TIFF decoder: the reference is the picture drawn.
             const drawn_picture p = gradient_picture(w, h, 0);
             // This must be the same picture that frame_files draws as frame 0. That frame is
             // opaque, so dropping each fourth byte loses nothing: 48 * 32 pixels become 4608
             // bytes.
             std::vector<uint8_t> rgb;
             for (size_t i = 0; i < p.rgba.size(); i += 4)
                 rgb.insert(rgb.end(), p.rgba.begin() + long(i), p.rgba.begin() + long(i + 3));
             return rgb;
         }});
    cases.push_back({"jpeg_exif_orientation_6", "turned.jpg",
                     [](const std::string &folder, const std::string &path) {
                         const auto frames = frame_files(folder, "jpeg", 1);
                         const std::string plain = folder + "plain.jpg";
                         // Full chroma resolution and the finest quantiser keep the loss small.
                         // What is left, and the difference between two decoders, has to fit in
                         // the tolerance of 4 levels.
                         run({FFMPEG, "-loglevel", "error", "-y", "-i", frames[0], "-pix_fmt",
                              "yuvj444p", "-q:v", "1", plain});
                         ASSERT_TRUE(write_file(path, jpeg_with_orientation(read_file(plain), 6)));
                     },
                     h, w, 4, 0});
    // JPEGs as phones and cameras write them, made by Pillow (libjpeg-turbo): decoded as
    // Chromium decodes them, to the level.
    auto pillow_jpeg = [](std::string subsampling, std::string progressive, int orientation,
                          bool p3) {
        // The returned function runs long after this call has ended, so it holds copies of the
        // arguments; capturing by reference would leave them dangling.
        return [=](const std::string &folder, const std::string &path) {
            run({"/usr/bin/python3", PILLOW_PICTURES, "make", path, std::to_string(w),
                 std::to_string(h), "RGB", subsampling, progressive, std::to_string(orientation),
                 "90"});
            if (p3) {
                // A Display P3 profile over three APP2 segments, as a large profile is split.
                const bytes icc = colour_maths::display_p3_profile();
                // The added 1 keeps the count at three when the size does not divide evenly: 500
                // bytes in pieces of 167 make 167, 167 and 166, while pieces of 166 would leave 2
                // bytes for a fourth.
                ASSERT_TRUE(
                    write_file(path, jpeg_with_icc(read_file(path), icc, icc.size() / 3 + 1)));
            }
            (void)folder;
        };
    };
    cases.push_back(
        {"jpeg_baseline_420", "baseline.jpg", pillow_jpeg("2", "0", 0, false), w, h, 0, 0});
    cases.push_back({"jpeg_baseline_422", "422.jpg", pillow_jpeg("1", "0", 0, false), w, h, 0, 0});
    cases.push_back(
        {"jpeg_progressive_420", "progressive.jpg", pillow_jpeg("2", "1", 0, false), w, h, 0, 0});
    cases.push_back({"jpeg_exif_orientation_8_420", "turned8.jpg", pillow_jpeg("2", "0", 8, false),
                     h, w, 0, 0});
    cases.push_back(
        {"jpeg_display_p3_profile", "p3.jpg", pillow_jpeg("2", "0", 0, true), w, h, 1, 0});
    // Profile, progressive scan and turning meet in this one file, so a mistake in how they
    // combine shows here even when the cases for each alone pass.
    cases.push_back(
        {"jpeg_display_p3_turned_6", "p3turned.jpg", pillow_jpeg("2", "1", 6, true), h, w, 1, 0});
    cases.push_back({"png_display_p3_profile", "p3.png",
                     [](const std::string &, const std::string &path) {
                         const bytes png = png_of(gradient_picture(w, h, 3));
                         const bytes icc =
                             iccp_data("Display P3", colour_maths::display_p3_profile());
                         ASSERT_TRUE(write_file(path, png_with_chunk(png, "iCCP", icc)));
                     },
                     w, h, 2, 0});
    cases.push_back(
        {"png_gama_1_over_1_8", "gamma.png",
         [](const std::string &, const std::string &path) {
             const bytes png = png_of(gradient_picture(w, h, 4));
             // PNG stores gamma times 100000 as a big-endian number: 0xD904 is 55556, which is
             // 1/1.8.
             ASSERT_TRUE(write_file(path, png_with_chunk(png, "gAMA", {0, 0, 0xD9, 0x04})));
         },
         w, h, 0, 0});
    // ImageMagick's gAMA in every PNG it writes: sRGB to a browser, shown as stored.
    cases.push_back(
        {"png_gama_1_over_2_2", "srgb_gamma.png",
         [](const std::string &, const std::string &path) {
             const bytes png = png_of(gradient_picture(w, h, 6));
             ASSERT_TRUE(write_file(path, png_with_chunk(png, "gAMA", {0, 0, 0xB1, 0x8F})));
         },
         w, h, 0, 0});
    // 16-bit samples over every low byte (0x00FF, 0x807F and the like): Chromium shows their high
    // byte, alike on every channel.
    for (unsigned channels : {3u, 4u})
        cases.push_back({channels == 3 ? "png_16_bit_rgb" : "png_16_bit_rgba",
                         channels == 3 ? "rgb48.png" : "rgba64.png",
                         [channels](const std::string &, const std::string &path) {
                             std::vector<uint16_t> samples;
                             for (unsigned y = 0; y < h; ++y)
                                 for (unsigned x = 0; x < w; ++x) {
                                     // The factors applied to `i` below, 257, 917 and 291, are all
                                     // odd, so each channel's low byte takes all 256 values over
                                     // any 256 pixels in a row. The products outgrow 16 bits and
                                     // the casts keep the low 16: pixel 0 starts with 0x007F and
                                     // 0x00FF, and pixel 128 with 0x80FF.
                                     const unsigned i = y * w + x;
                                     samples.push_back(uint16_t(i * 257 + 0x7F));
                                     samples.push_back(uint16_t(i * 131 * 7 + 0xFF));
                                     samples.push_back(uint16_t(0xFFFF - i * 97 * 3));
                                     const bool hole = x >= 4 && x < 14 && y >= 4 && y < 14;
                                     // Alpha is either nothing or full, so no pixel is a blend
                                     // with the page colour, which the canvas does not have behind
                                     // it.
                                     if (channels == 4) samples.push_back(hole ? 0 : 0xFFFF);
                                 }
                             ASSERT_TRUE(write_file(path, png16(w, h, channels, samples)));
                         },
                         w, h, 0, 0});
    cases.push_back(
        {"png_gama_and_chrm_of_display_p3", "chrm.png",
         [](const std::string &, const std::string &path) {
             // cHRM holds its values times 100000, so 0.3127 becomes 31270. Rounding matters
             // because a product that lands just under the whole number would lose one if
             // truncated.
             bytes chrm;
             for (double v : colour_maths::display_p3)
                 put32be(chrm, uint32_t(std::lround(v * 100000)));
             // The gAMA added next is the same as in the case shown as stored, so the
             // chromaticities are what sets this picture apart from it.
             const bytes png = png_with_chunk(png_of(gradient_picture(w, h, 5)), "cHRM", chrm);
             ASSERT_TRUE(write_file(path, png_with_chunk(png, "gAMA", {0, 0, 0xB1, 0x8F})));
         },
         w, h, 2, 0});
    return cases;
}

// Cuts the number out of a reply as text: {"type":"number","value":48} gives 48. The 8 is the
// length of the key with its quotes and colon. A reply without the key comes back whole, so that
// the failed comparison prints what Chromium said.
std::string json_number(const std::optional<std::string> &reply) {
    if (!reply) return "no reply";
    const size_t at = reply->find("\"value\":");
    if (at == std::string::npos) return *reply;
    return reply->substr(at + 8, reply->find_first_of(",}", at + 8) - at - 8);
}

// The page's pixels as RGB once the picture has loaded and stopped changing.
std::vector<uint8_t> browser_view(const std::string &folder, const picture_case &c) {
    const std::string html = folder + "page.html";
    // The unnamed stream closes at the end of this statement, so the page is complete on disk
    // before Chromium opens it. No margin and a block image put the picture at 0,0, where the
    // sender paints it. The page lies beside the picture, so the bare file name is enough as its
    // source.
    std::ofstream(html)
        << "<!DOCTYPE html><html><body style=\"margin:0;background:rgb(255,0,255)\">"
           "<img src=\""
        << c.file << "\" style=\"display:block\"></body></html>\n";
    std::string error;
    browser chromium(view_width, view_height, error);
    EXPECT_TRUE(chromium.started() && error.empty()) << error;
    // An empty result stands for failure on each early return, and the caller's check of the size
    // then ends the test.
    if (!error.empty()) return {};
    auto session = chromium.open_page("file://" + html);
    EXPECT_TRUE(session) << chromium.last_error;
    if (!session) return {};
    const auto start = std::chrono::steady_clock::now();
    std::string shown_width;
    // The script answers -1 until the image has finished loading. Any other answer ends the wait,
    // including a missing reply or a picture that failed to load; the width check below then
    // reports it.
    while (std::chrono::steady_clock::now() - start < 20s) {
        shown_width = json_number(
            chromium.evaluate(*session, "document.images.length && document.images[0].complete ? "
                                        "document.images[0].width : -1"));
        if (shown_width != "-1") break;
        std::this_thread::sleep_for(50ms);
    }
    // This is the width after any EXIF turn, so a 48 by 32 file with orientation 6 has to give 32.
    EXPECT_EQ(shown_width, std::to_string(c.width))
        << "the width Chromium shows " << c.file << " in";
    // An animation has ended when its time has passed and two screenshots agree.
    std::string last;
    // Two equal screenshots are not enough by themselves, since both could fall within one frame;
    // for a clip of 0.3 seconds, at least 0.5 must have passed too. `last` starts empty, so at
    // least two are taken. If the page never settles, the newest one is used when the 30 seconds
    // run out.
    while (std::chrono::steady_clock::now() - start < 30s) {
        std::this_thread::sleep_for(200ms);
        auto png = chromium.screenshot(*session);
        EXPECT_TRUE(png) << chromium.last_error;
        if (!png) return {};
        const bool ended = std::chrono::steady_clock::now() - start >
                           std::chrono::duration<double>(c.seconds + 0.2);
        if (ended && *png == last) break;
        last = *png;
    }
    // Asking for 3 channels drops any alpha from the screenshot; `n` receives the count in the
    // file and is not used.
    int x = 0, y = 0, n = 0;
    uint8_t *rgb = stbi_load_from_memory(reinterpret_cast<const uint8_t *>(last.data()),
                                         int(last.size()), &x, &y, &n, 3);
    EXPECT_TRUE(rgb && x == int(view_width) && y == int(view_height))
        << "screenshot " << x << "x" << y;
    if (!rgb) return {};
    // The pixels are copied first because the decoder's buffer has to be released with its own
    // function.
    std::vector<uint8_t> out(rgb, rgb + size_t(x) * y * 3);
    stbi_image_free(rgb);
    return out;
}

class browser_pictures : public testing::TestWithParam<picture_case> {};

TEST_P(browser_pictures, the_canvas_shows_what_chromium_shows) {
    const picture_case &c = GetParam();
    // Making a std::string compares the text; two plain char pointers would compare addresses.
    for (const char *tool : {FFMPEG, CWEBP, IMG2WEBP})
        ASSERT_NE(std::string(tool), "") << "ffmpeg or webp is missing (tools/install-deps test)";
    const std::string folder = test_file(c.name + "/");
    std::filesystem::create_directories(folder);
    const std::string path = folder + c.file;
    ASSERT_NO_FATAL_FAILURE(c.make(folder, path));

    // The reference over the canvas's area: the page's pixels, or the drawn picture at 0,0.
    std::vector<uint8_t> reference(size_t(view_width) * view_height * 3);
    // The drawn picture is extended with the page colour to the full view, so that the comparison
    // below treats both kinds of reference alike.
    if (c.drawn) {
        const std::vector<uint8_t> drawn = c.drawn();
        for (unsigned y = 0; y < view_height; ++y)
            for (unsigned x = 0; x < view_width; ++x) {
                uint8_t *p = &reference[(size_t(y) * view_width + x) * 3];
                const bool inside = x < c.width && y < c.height;
                const uint8_t *from = inside ? &drawn[(size_t(y) * c.width + x) * 3] : page.data();
                std::copy(from, from + 3, p);
            }
    } else {
        reference = browser_view(folder, c);
        // The comparison indexes the reference without checking bounds, so a short or empty one
        // must stop the test here.
        ASSERT_EQ(reference.size(), size_t(view_width) * view_height * 3);
    }

    loopback_server server(view_width, view_height);
    std::vector<uint8_t> shown;
    // Takes a fresh copy of the screen at each call, so it can be asked again after every resend.
    // Counts the pixels that are wrong and describes the first in row order.
    auto look = [&]() -> std::optional<comparison> {
        shown = server.rgb();
        comparison result;
        for (unsigned y = 0; y < view_height; ++y)
            for (unsigned x = 0; x < view_width; ++x) {
                const size_t at = (size_t(y) * view_width + x) * 3;
                const uint8_t *want = &reference[at], *got = &shown[at];
                // There are three cases. Page colour outside the picture means the canvas must
                // still be black; page colour inside it is a transparent pixel and passes whatever
                // is there; any other colour must match in each channel within the tolerance, so
                // with 4 a wanted 200 accepts 196 to 204.
                const bool through = std::equal(want, want + 3, page.begin());
                bool same = true;
                if (through && (x >= c.width || y >= c.height))
                    same = got[0] == 0 && got[1] == 0 && got[2] == 0; // never painted
                else if (!through)
                    for (int k = 0; k < 3; ++k)
                        same = same && std::abs(int(got[k]) - int(want[k])) <= c.tolerance;
                // The order of the two conditions matters: the count goes up only for a wrong
                // pixel, and the text is built only when it was still zero.
                if (!same && result.wrong++ == 0)
                    result.first = "at " + std::to_string(x) + "," + std::to_string(y) + " shown " +
                                   rgb_text(got) + ", expected " +
                                   (through ? std::string("0,0,0") : rgb_text(want));
            }
        return result;
    };
    const std::vector<std::string> send = {FBCANVAS_SEND, path,     "--host",
                                           "127.0.0.1",   "--port", std::to_string(server.port),
                                           "--quiet"};
    // A sender that fails does so at once; one that paints is run again until the screen is exact.
    process_outcome sent = run_process(send);
    ASSERT_EQ(sent.status, 0) << c.file << ": " << sent.err;
    // Each resend overwrites `sent`, so the status and messages checked afterwards are those of
    // the last run.
    resend_outcome outcome =
        send_until_exact([&] { sent = run_process(send); }, look, 30s, 100ms, 2);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(outcome.exact()) << c.file << ": " << outcome.describe() << "\n" << sent.err;
}

// GoogleTest takes the test names from this function and needs them to be distinct.
INSTANTIATE_TEST_SUITE_P(browser, browser_pictures, testing::ValuesIn(picture_cases()),
                         [](const auto &info) { return info.param.name; });

} // namespace
