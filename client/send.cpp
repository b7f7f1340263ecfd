// fbcanvas-send: paints an image, a solid fill or a test card onto an fbcanvas server, or plays
// an animated GIF or a raw video to it; or does either across a wall of several servers.
#include "animation.h"
#include "batched_send.h"
#include "dither.h"
#include "encode.h"
#include "fail.h"
#include "options.h"
#include "play.h"
#include "prepare.h"
#include "transport.h"
#include "video.h"
#include "wall_send.h"
#include "wire.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void show_progress(size_t done, size_t total, size_t pass) {
    if (pass > 0)
        fprintf(stderr, "\rpass %zu: %zu/%zu datagrams (%zu%%)   ", pass + 1, done, total,
                done * 100 / total);
    else
        fprintf(stderr, "\r%zu/%zu datagrams (%zu%%)   ", done, total, done * 100 / total);
}

int paint_still(const options &o, rgba_image image) {
    image = fit_still(std::move(image), o.fit);
    const long limit = o.type >= 2 ? wire::max_packed_coordinate : 0xFFFF;
    placement placed = place(image, o.at_x, o.at_y, limit);
    if (placed.pixels.empty() && placed.outside > 0)
        fail("the image lies wholly outside the coordinates that type " +
             (o.type < 0 ? std::string("0 or 1") : std::to_string(o.type)) + " can reach (0 to " +
             std::to_string(limit) + ")");
    if (placed.pixels.empty())
        fail("the image has no visible pixels: every one is fully transparent");
    if (!o.quiet && placed.outside > 0)
        fprintf(stderr, "fbcanvas-send: %zu pixels lie past coordinate %ld and are not sent\n",
                placed.outside, limit);
    if (o.type >= 0) {
        const size_t changed =
            size_t(std::count_if(placed.pixels.begin(), placed.pixels.end(),
                                 [&](const wire::pixel &p) { return !wire::exact(o.type, p); }));
        // Dithering works on the picture, whose neighbours are in place; then it is placed anew.
        const bool dithered = o.dither && dither::lossy(o.type) && changed > 0;
        if (dithered) {
            dither::diffuse(image, o.type);
            placed = place(image, o.at_x, o.at_y, limit);
        }
        quantise_all(placed.pixels, o.type);
        if (changed > 0)
            warn("type " + std::to_string(o.type) + " cannot carry " + std::to_string(changed) +
                 " of the pixels exactly: " + loss_description(o.type, dithered));
    }

    const auto datagrams =
        o.type >= 0 ? wire::encode(placed.pixels, o.type) : wire::encode_cheapest(placed.pixels);
    connection link = open_connection(o.host, o.port);

    catch_interrupts();
    const bool progress = !o.quiet && isatty(2);
    const auto start = clock_type::now();
    // A bucket of one batched send, so that what is due at once goes in one send.
    pacer pace(o.rate, batched::max_datagrams);
    auto next_report = start + std::chrono::seconds(1);
    send_totals sent;
    size_t pass = 0;
    do {
        size_t done = 0;
        send_paced(link, pace, datagrams, [&](std::span<const std::vector<uint8_t>> run) {
            for (const auto &d : run)
                sent.count(d);
            done += run.size();
            if (progress && clock_type::now() >= next_report) {
                show_progress(done, datagrams.size(), pass);
                next_report += std::chrono::milliseconds(200);
            }
        });
        ++pass;
    } while (o.loop && !interrupted);
    close_connection(link);

    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (progress && seconds >= 1) fputs("\r\033[K", stderr);
    if (!o.quiet)
        fprintf(stderr, "fbcanvas-send: %s, %.2f s%s\n", sent.line().c_str(), seconds,
                o.loop ? (", " + std::to_string(pass) + " passes").c_str() : "");
    return interrupted && !o.loop ? 130 : 0;
}

play_settings settings_for_play(const options &o) {
    return {.rate = o.rate,
            .refresh = o.refresh,
            .forced_type = o.type,
            .at_x = o.at_x,
            .at_y = o.at_y,
            .quiet = o.quiet,
            .live = isatty(2) != 0};
}

// The clip's frames fitted and dithered as the options ask, and the size they then have.
std::unique_ptr<frame_source> prepare_clip(const options &o, std::unique_ptr<frame_source> source,
                                           unsigned width, unsigned height, picture_size &size) {
    size = sent_size(width, height, o.fit);
    source = prepare_frames(std::move(source), width, height, size, o.dither ? o.type : -1);
    if (o.dither && dither::lossy(o.type))
        warn("type " + std::to_string(o.type) + ": the colours of every frame are dithered to " +
             (o.type == 4 ? "3-3-2" : "2-2-2") + " levels, with a pattern fixed to the screen");
    return source;
}

int play_clip(const options &o, std::unique_ptr<frame_source> source, unsigned width,
              unsigned height) {
    picture_size size;
    source = prepare_clip(o, std::move(source), width, height, size);
    connection link = open_connection(o.host, o.port);
    catch_interrupts();
    int status = play(*source, size.width, size.height, link, settings_for_play(o));
    close_connection(link);
    return status;
}

int play_clip_on_wall(const options &o, const std::vector<wall_tile> &tiles,
                      std::unique_ptr<frame_source> source, unsigned width, unsigned height) {
    picture_size size;
    source = prepare_clip(o, std::move(source), width, height, size);
    return play_wall(o, tiles, *source, size.width, size.height);
}

} // namespace

int main(int argc, char **argv) {
    options o = parse_options(argc, argv);
    // A wall file is read and checked whole before the picture is even opened.
    std::vector<wall_tile> tiles;
    if (!o.wall.empty()) tiles = load_wall(o.wall);
    auto still = [&](rgba_image image) {
        if (tiles.empty()) return paint_still(o, std::move(image));
        return send_wall(o, tiles, fit_still(std::move(image), o.fit));
    };
    auto clip = [&](std::unique_ptr<frame_source> source, unsigned width, unsigned height) {
        if (tiles.empty()) return play_clip(o, std::move(source), width, height);
        return play_clip_on_wall(o, tiles, std::move(source), width, height);
    };
    if (o.video) {
        std::string error;
        auto source = open_video(
            {o.image_path, o.video_width, o.video_height, o.fps > 0 ? o.fps : 25, o.loop}, error);
        if (!source) fail(error);
        return clip(std::move(source), o.video_width, o.video_height);
    }
    if (o.image_path.empty()) return still(source_image(o));

    std::string error;
    std::optional<animation> frames = load_animation(o.image_path, error);
    if (!frames) fail(error);
    if (frames->frames() == 1) return still(frames->frame(0));
    const unsigned width = frames->width, height = frames->height;
    auto source = play_animation(std::move(*frames), o.fps, o.loop);
    return clip(std::move(source), width, height);
}
