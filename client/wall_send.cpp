/*
 * Sends one picture or a clip to a wall of canvases, each getting the part that falls on its tile.
 * send_wall and play_wall share a path: connect_all opens the links, the picture or frame is cut
 * and encoded into each canvas's datagrams, and send_interleaved sends those in a mixed order.
 * Vectors of placements and players run parallel to the canvases, so index i means the same canvas
 * in each. Once a canvas is marked refused it gets nothing more, and the exit status becomes 1 at
 * the end.
 */
#include "wall_send.h"

#include "dither.h"
#include "encode.h"
#include "fail.h"
#include "play.h"
#include "transport.h"
#include "wire.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

// One canvas of the wall, with its own pace and what it has been sent.
struct canvas {
    wall_tile tile;
    connection link;
    pacer pace;
    send_totals sent;
    // Once set it stays set: the canvas is skipped in later passes and frames.
    bool refused = false;
    std::vector<std::vector<uint8_t>> datagrams; // to send: the still's, or the current frame's
};

std::string tile_text(const wall_tile &t) {
    return std::to_string(t.width) + "x" + std::to_string(t.height) + " at " + std::to_string(t.x) +
           "," + std::to_string(t.y);
}

// Every name is resolved, and every socket connected, before anything is sent.
std::vector<canvas> connect_all(const options &o, const std::vector<wall_tile> &tiles) {
    std::vector<canvas> canvases;
    canvases.reserve(tiles.size());
    for (const wall_tile &tile : tiles) {
        connection link;
        std::string error;
        connect_result r = try_connection(tile.host, tile.port, link, error);
        // A bad name is a mistake in the wall file and counts as wrong usage; a name that resolves
        // but cannot be reached is a runtime failure. Both messages carry the tile's line in the
        // wall file.
        if (r == connect_result::unresolved) usage_error(wall_message(o.wall, {tile.line, error}));
        if (r == connect_result::unreachable) fail(wall_message(o.wall, {tile.line, error}));
        canvases.push_back({tile, link, pacer(o.rate), {}, false, {}});
    }
    return canvases;
}

void close_all(std::vector<canvas> &canvases) {
    for (canvas &c : canvases)
        close_connection(c.link);
}

// Expects c.refused to be set already: `others` is worked out over all canvases, c included, so
// otherwise c itself would count as one that goes on.
void warn_refused(const options &o, const canvas &c, const std::vector<canvas> &canvases) {
    bool others = false;
    for (const canvas &other : canvases)
        others = others || !other.refused;
    std::string reason =
        c.tile.host + " port " + c.tile.port + " refused the datagrams: is fbcanvas running there?";
    if (others) reason += " The other canvases go on.";
    if (!o.quiet && isatty(2)) fputs("\r\033[K", stderr); // off the progress or live line
    warn(wall_message(o.wall, {c.tile.line, reason}));
}

// Consulted after sending, when one refusal is enough to turn the exit status into 1.
bool any_refused(const std::vector<canvas> &canvases) {
    for (const canvas &c : canvases)
        if (c.refused) return true;
    return false;
}

// Stops looping and playback when nobody is left to send to.
bool all_refused(const std::vector<canvas> &canvases) {
    for (const canvas &c : canvases)
        if (!c.refused) return false;
    return true;
}

// Sends every canvas's datagrams, interleaved so that the canvases change together, each canvas
// at its own pace. A canvas that refuses is named and left out from then on. `sent_one` is
// called after each datagram. False when an interrupt came.
template <class callback>
bool send_interleaved(const options &o, std::vector<canvas> &canvases, callback sent_one) {
    std::vector<size_t> counts;
    // A count of 0 gives a refused canvas no place in the order, while its entry stays so that
    // positions still match `canvases`.
    for (const canvas &c : canvases)
        counts.push_back(c.refused ? 0 : c.datagrams.size());
    for (auto [t, i] : interleave(counts)) {
        canvas &c = canvases[t];
        // The order was fixed before sending began, so a canvas that refuses midway still has
        // entries ahead; they are passed over here.
        if (c.refused) continue;
        if (!c.pace.wait()) return false;
        const std::vector<uint8_t> &d = c.datagrams[i];
        send_result r = try_send_datagram(c.link, d);
        if (r == send_result::interrupted) return false;
        if (r == send_result::refused) {
            // Set before the warning, which counts the canvases that remain. The datagram that met
            // the refusal is not added to the totals.
            c.refused = true;
            warn_refused(o, c, canvases);
            continue;
        }
        c.sent.count(d);
        sent_one();
    }
    // An interrupt may arrive after the last datagram, so a completed sequence can still return
    // false.
    return !interrupted;
}

// One line per canvas, then the total and `tail` (time, passes, frames).
void print_summary(const std::vector<canvas> &canvases, const std::string &tail) {
    send_totals all;
    for (const canvas &c : canvases) {
        // A canvas with no datagrams gets words in place of its figures, for instance when the
        // picture misses its tile or it refused at once.
        const std::string what = c.sent.datagrams > 0 ? c.sent.line() : "nothing sent";
        fprintf(stderr, "fbcanvas-send: %s port %s, tile %s: %s%s\n", c.link.host.c_str(),
                c.link.port.c_str(), tile_text(c.tile).c_str(), what.c_str(),
                c.refused ? ", refused" : "");
        all.pixels += c.sent.pixels, all.datagrams += c.sent.datagrams, all.bytes += c.sent.bytes;
        for (size_t t = 0; t < 6; ++t)
            all.bytes_by_type[t] += c.sent.bytes_by_type[t];
    }
    fprintf(stderr, "fbcanvas-send: total of %zu canvases: %s, %s\n", canvases.size(),
            all.line().c_str(), tail.c_str());
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Each tile's pixels of the still, placed at its own coordinates.
std::vector<placement> place_tiles(const options &o, const rgba_image &picture,
                                   const std::vector<canvas> &canvases, long limit) {
    std::vector<placement> placed;
    // One placement per canvas, empty ones included, so that encode_tiles can pair them by index.
    for (const canvas &c : canvases) {
        tile_cut part = cut(picture, o.at_x, o.at_y, c.tile);
        placed.push_back(place(part.image, part.at_x, part.at_y, limit));
    }
    return placed;
}

size_t inexact_pixels(const std::vector<placement> &placed, int type) {
    size_t n = 0;
    // Each comparison adds 1 for a pixel the type cannot hold and 0 for one it can.
    for (const placement &p : placed)
        for (const wire::pixel &pixel : p.pixels)
            n += !wire::exact(type, pixel);
    return n;
}

// Cuts the still into the canvases' datagrams, each pixel of each tile in its cheapest exact
// type unless --type forces one; warns once for the whole wall about what cannot go exactly.
// --dither diffuses the whole picture before it is cut, so that the pattern runs on across the
// bezels as the picture does.
void encode_tiles(const options &o, rgba_image picture, std::vector<canvas> &canvases) {
    // Windows are measured before any pixel is looked at, so that a picture beside the wall is
    // told apart from a transparent one. The picture is taken by value because dithering rewrites
    // it.
    size_t covered = 0;
    for (const canvas &c : canvases) {
        const tile_window w = window(picture.width, picture.height, o.at_x, o.at_y, c.tile);
        covered += size_t(w.width) * w.height;
    }
    if (covered == 0) fail("the picture lies wholly outside the wall's tiles");

    // Types from 2 up are held to the packed coordinate limit; the others, and the free choice
    // marked by a negative type, may go up to 0xFFFF.
    const long limit = o.type >= 2 ? wire::max_packed_coordinate : 0xFFFF;
    std::vector<placement> placed = place_tiles(o, picture, canvases, limit);
    // Counted on the undithered picture, and kept for the warning at the end even if dithering
    // follows.
    const size_t changed = o.type >= 0 ? inexact_pixels(placed, o.type) : 0;
    const bool dithered = o.dither && dither::lossy(o.type) && changed > 0;
    if (dithered) {
        dither::diffuse(picture, o.type);
        // The first cut holds pixels from before the dithering, so all tiles are cut again.
        placed = place_tiles(o, picture, canvases, limit);
    }
    size_t shown = 0, outside = 0;
    for (size_t i = 0; i < canvases.size(); ++i) {
        outside += placed[i].outside;
        shown += placed[i].pixels.size();
        // Leaves the canvas with no datagrams; it stays connected and appears in the summary as
        // sent nothing.
        if (placed[i].pixels.empty()) continue;
        if (o.type >= 0) quantise_all(placed[i].pixels, o.type);
        canvases[i].datagrams = o.type >= 0 ? wire::encode(placed[i].pixels, o.type)
                                            : wire::encode_cheapest(placed[i].pixels);
    }
    // Tested before the transparency message, since pixels past the limit also leave nothing to
    // show but need a different explanation.
    if (shown == 0 && outside > 0)
        fail("the picture lies wholly outside the coordinates that type " + std::to_string(o.type) +
             " can reach on each canvas (0 to " + std::to_string(limit) + ")");
    if (shown == 0)
        fail("the picture has no visible pixels on the wall: every one there is fully transparent");
    if (!o.quiet && outside > 0)
        warn(std::to_string(outside) + " pixels lie past coordinate " + std::to_string(limit) +
             " of their canvas and are not sent");
    if (changed > 0)
        warn("type " + std::to_string(o.type) + " cannot carry " + std::to_string(changed) +
             " of the pixels exactly: " + loss_description(o.type, dithered));
}

// What one tile of a clip needs from frame to frame: its window of the frame, its own copy of
// that window, and its own encoder, which remembers what was last sent to it.
struct tile_player {
    // An empty window leaves both pointers below null, which encode_frame takes as the sign to
    // skip the tile.
    tile_window window;
    // Reused from frame to frame as the target of copy_window.
    std::vector<uint8_t> part;
    std::unique_ptr<frame_encoder> encoder;
    std::unique_ptr<wire::datagram_builder> out;
};

std::vector<tile_player> tile_players(const options &o, std::vector<canvas> &canvases,
                                      unsigned width, unsigned height) {
    std::vector<tile_player> players(canvases.size());
    size_t covered = 0, visible = 0;
    for (size_t i = 0; i < canvases.size(); ++i) {
        tile_player &p = players[i];
        p.window = window(width, height, o.at_x, o.at_y, canvases[i].tile);
        if (p.window.empty()) continue;
        p.encoder = std::make_unique<frame_encoder>(p.window.width, p.window.height, p.window.at_x,
                                                    p.window.at_y, o.type);
        auto &datagrams = canvases[i].datagrams;
        // The builder writes straight into this canvas's list through a captured reference. The
        // canvases vector must therefore not grow, shrink or move its elements while the players
        // are in use.
        p.out = std::make_unique<wire::datagram_builder>([&datagrams](std::span<const uint8_t> d) {
            datagrams.emplace_back(d.begin(), d.end());
        });
        const size_t pixels = size_t(p.window.width) * p.window.height;
        covered += pixels;
        // A tile can be covered and still have pixels beyond the coordinate limit; those the
        // encoder leaves out are subtracted. With 1000 pixels in the window and 200 outside, 800
        // count as visible.
        visible += pixels - p.encoder->outside();
    }
    const long limit = o.type >= 2 ? wire::max_packed_coordinate : 0xFFFF;
    if (covered == 0) fail("the frames lie wholly outside the wall's tiles");
    if (visible == 0)
        fail("the frames lie wholly outside the coordinates that type " + std::to_string(o.type) +
             " can reach on each canvas (0 to " + std::to_string(limit) + ")");
    if (!o.quiet && visible < covered)
        warn(std::to_string(covered - visible) + " pixels of each frame lie past coordinate " +
             std::to_string(limit) + " of their canvas and are not sent");
    return players;
}

// Each tile's records for the frame, into its canvas's datagrams. Returns the pixels a forced
// type could not carry exactly.
size_t encode_frame(const frame_view &f, bool whole, std::vector<tile_player> &players,
                    std::vector<canvas> &canvases) {
    size_t inexact = 0;
    for (size_t i = 0; i < players.size(); ++i) {
        tile_player &p = players[i];
        // Cleared before the skip below, so that no datagrams of an earlier frame are sent again
        // for this canvas.
        canvases[i].datagrams.clear();
        if (!p.encoder || canvases[i].refused) continue;
        copy_window(f.data, f.width, f.channels, p.window, p.part);
        // The copied window is described as a small frame of its own, with the frame's channel
        // count, so the encoder needs no knowledge of the wall.
        const frame_view part{p.window.width, p.window.height, f.channels, p.part.data()};
        inexact += p.encoder->encode(part, whole, *p.out).inexact;
        // Pushes out the last, partly filled datagram; without it the end of this frame would wait
        // in the builder until the next one.
        p.out->flush();
    }
    return inexact;
}

} // namespace

std::vector<wall_tile> load_wall(const std::string &path) {
    std::string error;
    auto text = read_wall_file(path, error);
    if (!text) fail(error);
    wall_error bad;
    auto tiles = parse_wall(*text, bad);
    if (!tiles) usage_error(wall_message(path, bad));
    return *tiles;
}

// Connects and encodes first, so a bad host or an invisible picture ends the run before anything
// is sent. Returns 0 on success, 1 after a refusal and 130 after an interrupt without --loop.
int send_wall(const options &o, const std::vector<wall_tile> &tiles, rgba_image picture) {
    std::vector<canvas> canvases = connect_all(o, tiles);
    encode_tiles(o, std::move(picture), canvases);

    catch_interrupts();
    const bool progress = !o.quiet && isatty(2);
    const auto start = clock_type::now();
    auto next_report = start + std::chrono::seconds(1);
    size_t total = 0;
    for (const canvas &c : canvases)
        total += c.datagrams.size();
    size_t pass = 0, done = 0;
    auto sent_one = [&] {
        // Counts within the current pass, against a total taken before sending. The division is
        // sound because a call means that a datagram went out, so `total` is at least 1.
        ++done;
        if (progress && clock_type::now() >= next_report) {
            if (pass > 0)
                fprintf(stderr, "\rpass %zu: ", pass + 1);
            else
                fputs("\r", stderr);
            fprintf(stderr, "%zu/%zu datagrams (%zu%%)   ", done, total, done * 100 / total);
            // The first report waits one second, so short sends print none; later ones are due 200
            // ms apart.
            next_report += std::chrono::milliseconds(200);
        }
    };
    bool whole = true;
    do {
        done = 0;
        whole = send_interleaved(o, canvases, sent_one);
        ++pass;
    } while (o.loop && whole && !all_refused(canvases));
    close_all(canvases);

    const double seconds = seconds_since(start);
    // Progress lines begin after one second, so before that there is nothing to erase.
    if (progress && seconds >= 1) fputs("\r\033[K", stderr);
    if (!o.quiet) {
        char tail[64];
        snprintf(tail, sizeof tail, "%.2f s", seconds);
        print_summary(canvases,
                      tail + (o.loop ? ", " + std::to_string(pass) + " passes" : std::string()));
    }
    if (any_refused(canvases)) return 1;
    // An interrupt is the usual way to end a loop and counts as success there; otherwise 130
    // follows the shell's convention of 128 plus the number of SIGINT.
    return interrupted && !o.loop ? 130 : 0;
}

// Per frame: wait until it is due, encode what each tile needs, send it interleaved, then ask the
// source for the next. Frames the source left out show up as gaps in the index.
int play_wall(const options &o, const std::vector<wall_tile> &tiles, frame_source &source,
              unsigned width, unsigned height) {
    std::vector<canvas> canvases = connect_all(o, tiles);
    std::vector<tile_player> players = tile_players(o, canvases, width, height);
    catch_interrupts();

    std::optional<timed_frame> frame = source.next();
    if (!frame) {
        // A source's own error explains more than the lack of frames, so it goes first. If an
        // interrupt came before the first frame, the loop is passed over and the function ends
        // with an empty summary.
        if (!source.error().empty()) fail(source.error());
        if (!interrupted) fail("the clip has no frames");
    }
    refresh_schedule refresh(o.refresh);
    size_t shown = 0, skipped = 0, expected = 0, datagrams = 0;
    live_line live{.enabled = !o.quiet && isatty(2)};
    const auto start = clock_type::now();
    const auto first_due = frame ? frame->due : start;
    for (; frame && !interrupted && !all_refused(canvases); frame = source.next()) {
        sleep_until(frame->due);
        if (interrupted) break;
        // A jump in the index is the number of frames missed: with 5 expected and 7 arriving, 2
        // are added and 8 is expected next.
        skipped += frame->index - expected;
        expected = frame->index + 1;
        // Measured on the clip's own timeline, from due time to due time, so a late wake-up does
        // not shift the refreshes.
        const bool whole =
            refresh.whole(std::chrono::duration<double>(frame->due - first_due).count());
        const size_t inexact = encode_frame(frame->view, whole, players, canvases);
        auto sent_one = [&] { live.update(expected, shown, skipped, ++datagrams); };
        if (!send_interleaved(o, canvases, sent_one)) break;
        // Reported for the first frame shown only, so a clip does not repeat the warning
        // throughout. The live line is cleared first to keep the two texts apart.
        if (shown++ == 0 && inexact > 0) {
            live.clear();
            warn("type " + std::to_string(o.type) + " cannot carry " + std::to_string(inexact) +
                 " of the pixels of the first frame exactly: " + loss_description(o.type));
        }
        live.update(frame->index + 1, shown, skipped, datagrams);
    }
    // Gives the last frame its full time on the wall when the source knows its end; after an
    // interrupt, an error or refusal by all canvases there is nothing to wait for.
    if (!interrupted && source.error().empty() && !all_refused(canvases))
        if (auto end = source.end()) sleep_until(*end);
    close_all(canvases);

    live.clear();
    // An interrupt hides the source's error, as stopping may itself have cut a read short.
    const std::string error = interrupted ? "" : source.error();
    if (!source.warning().empty()) warn(source.warning());
    if (!o.quiet) {
        char tail[96];
        snprintf(tail, sizeof tail, "%.2f s; %zu frames shown, %zu skipped", seconds_since(start),
                 shown, skipped);
        print_summary(canvases, tail);
    }
    // Held back until the sockets are closed and the summary is printed, so that a clip that broke
    // off still shows what was sent. A refusal outranks an interrupt in the status below.
    if (!error.empty()) fail(error);
    if (any_refused(canvases)) return 1;
    return interrupted ? 130 : 0;
}
