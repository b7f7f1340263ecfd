#include "wall_send.h"

#include "encode.h"
#include "fail.h"
#include "transport.h"
#include "wire.h"

#include <cstdio>
#include <unistd.h>

namespace {

struct totals {
    size_t pixels = 0, datagrams = 0, bytes = 0;
};

// One canvas of the wall and what it has been sent.
struct canvas {
    wall_tile tile;
    connection link;
    pacer pace;
    std::vector<std::vector<uint8_t>> datagrams; // the tile's part of the picture
    unsigned types = 0;                          // bit t: type t was sent
    totals sent;
    bool refused = false;
};

std::string tile_text(const wall_tile &t) {
    return std::to_string(t.width) + "x" + std::to_string(t.height) + " at " + std::to_string(t.x) +
           "," + std::to_string(t.y);
}

std::string types_text(unsigned types) {
    std::string text;
    for (int t = 0; t <= 5; ++t)
        if (types & (1u << t)) text += (text.empty() ? "" : ", ") + std::to_string(t);
    if (text.empty()) return "nothing to show";
    return (text.size() > 1 ? "types " : "type ") + text;
}

// Every name is resolved, and every socket connected, before anything is sent.
std::vector<canvas> connect_all(const options &o, const std::vector<wall_tile> &tiles) {
    std::vector<canvas> canvases;
    canvases.reserve(tiles.size());
    for (const wall_tile &tile : tiles) {
        connection link;
        std::string error;
        connect_result r = try_connection(tile.host, tile.port, link, error);
        if (r == connect_result::unresolved) usage_error(wall_message(o.wall, {tile.line, error}));
        if (r == connect_result::unreachable) fail(wall_message(o.wall, {tile.line, error}));
        canvases.push_back({tile, link, pacer(o.rate), {}, 0, {}, false});
    }
    return canvases;
}

// Cuts the picture into the canvases' datagrams, each tile with its own cheapest exact type
// unless --type forces one; warns once for the whole wall about what cannot be sent exactly.
void encode_tiles(const options &o, const rgba_image &picture, std::vector<canvas> &canvases) {
    const long limit = o.type >= 2 ? wire::max_packed_coordinate : 0xFFFF;
    size_t shown = 0, outside = 0, changed = 0, covered = 0;
    for (canvas &c : canvases) {
        tile_cut part = cut(picture, o.at_x, o.at_y, c.tile);
        covered += size_t(part.image.width) * part.image.height;
        placement placed = place(part.image, part.at_x, part.at_y, limit);
        outside += placed.outside;
        if (placed.pixels.empty()) continue;
        const int type = o.type >= 0 ? o.type : wire::choose_type(placed.pixels);
        changed += quantise_all(placed.pixels, type);
        shown += placed.pixels.size();
        c.datagrams = wire::encode(placed.pixels, type);
    }
    if (covered == 0) fail("the picture lies wholly outside the wall's tiles");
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
             " of the pixels exactly: " + loss_description(o.type));
}

void warn_refused(const options &o, const canvas &c, const std::vector<canvas> &canvases) {
    bool others = false;
    for (const canvas &other : canvases)
        others = others || (!other.refused && !other.datagrams.empty());
    std::string reason =
        c.tile.host + " port " + c.tile.port + " refused the datagrams: is fbcanvas running there?";
    if (others) reason += " The other canvases go on.";
    warn(wall_message(o.wall, {c.tile.line, reason}));
}

void show_progress(size_t done, size_t total, size_t pass) {
    if (pass > 0)
        fprintf(stderr, "\rpass %zu: ", pass + 1);
    else
        fputs("\r", stderr);
    fprintf(stderr, "%zu/%zu datagrams (%zu%%)   ", done, total, done * 100 / total);
}

// One pass over every canvas's datagrams, interleaved so that the canvases change together,
// each canvas paced on its own. False when an interrupt came.
bool send_pass(const options &o, std::vector<canvas> &canvases, size_t pass, bool progress,
               clock_type::time_point &next_report) {
    std::vector<size_t> counts;
    size_t total = 0;
    for (const canvas &c : canvases) {
        counts.push_back(c.refused ? 0 : c.datagrams.size());
        total += counts.back();
    }
    size_t done = 0;
    for (auto [t, i] : interleave(counts)) {
        canvas &c = canvases[t];
        if (c.refused) continue;
        const std::vector<uint8_t> &d = c.datagrams[i];
        send_result r = try_send_datagram(c.link, d);
        if (r == send_result::interrupted) return false;
        if (r == send_result::refused) {
            c.refused = true;
            warn_refused(o, c, canvases);
            continue;
        }
        ++c.sent.datagrams;
        c.sent.bytes += d.size();
        c.sent.pixels += (d.size() - wire::header_size) / wire::record_size[d[0]];
        c.types |= 1u << d[0];
        c.pace.wait(c.sent.datagrams);
        ++done;
        if (progress && clock_type::now() >= next_report) {
            show_progress(done, total, pass);
            next_report += std::chrono::milliseconds(200);
        }
        if (interrupted) return false;
    }
    return true;
}

void print_summary(const std::vector<canvas> &canvases, double seconds, size_t passes, bool loop) {
    totals all;
    for (const canvas &c : canvases) {
        fprintf(
            stderr,
            "fbcanvas-send: %s port %s, tile %s: %zu pixels in %zu datagrams (%zu bytes), %s%s\n",
            c.link.host.c_str(), c.link.port.c_str(), tile_text(c.tile).c_str(), c.sent.pixels,
            c.sent.datagrams, c.sent.bytes, types_text(c.types).c_str(),
            c.refused ? ", refused" : "");
        all.pixels += c.sent.pixels, all.datagrams += c.sent.datagrams, all.bytes += c.sent.bytes;
    }
    fprintf(
        stderr,
        "fbcanvas-send: total of %zu canvases: %zu pixels in %zu datagrams (%zu bytes), %.2f s%s\n",
        canvases.size(), all.pixels, all.datagrams, all.bytes, seconds,
        loop ? (", " + std::to_string(passes) + " passes").c_str() : "");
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

int send_wall(const options &o, const std::vector<wall_tile> &tiles, const rgba_image &picture) {
    std::vector<canvas> canvases = connect_all(o, tiles);
    encode_tiles(o, picture, canvases);

    catch_interrupts();
    const bool progress = !o.quiet && isatty(2);
    const auto start = clock_type::now();
    for (canvas &c : canvases)
        c.pace.start = start;
    auto next_report = start + std::chrono::seconds(1);
    size_t pass = 0;
    bool whole = true, any_left = true;
    do {
        whole = send_pass(o, canvases, pass, progress, next_report);
        ++pass;
        any_left = false;
        for (const canvas &c : canvases)
            any_left = any_left || (!c.refused && !c.datagrams.empty());
    } while (o.loop && whole && any_left);
    for (canvas &c : canvases)
        close_connection(c.link);

    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (progress && seconds >= 1) fputs("\r\033[K", stderr);
    if (!o.quiet) print_summary(canvases, seconds, pass, o.loop);
    bool refused = false;
    for (const canvas &c : canvases)
        refused = refused || c.refused;
    if (refused) return 1;
    return interrupted && !o.loop ? 130 : 0;
}
