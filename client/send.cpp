// fbcanvas-send: paints an image, a solid fill or a test card onto an fbcanvas server, or across
// a wall of them.
#include "encode.h"
#include "fail.h"
#include "options.h"
#include "transport.h"
#include "wall_send.h"
#include "wire.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

struct totals {
    size_t pixels = 0, datagrams = 0, bytes = 0;
};

void show_progress(size_t done, size_t total, size_t pass) {
    if (pass > 0)
        fprintf(stderr, "\rpass %zu: %zu/%zu datagrams (%zu%%)   ", pass + 1, done, total,
                done * 100 / total);
    else
        fprintf(stderr, "\r%zu/%zu datagrams (%zu%%)   ", done, total, done * 100 / total);
}

} // namespace

int main(int argc, char **argv) {
    options o = parse_options(argc, argv);
    if (!o.wall.empty()) {
        const std::vector<wall_tile> tiles = load_wall(o.wall);
        return send_wall(o, tiles, source_image(o));
    }
    rgba_image image = source_image(o);

    const long limit = o.type >= 2 ? wire::max_packed_coordinate : 0xFFFF;
    placement placed = place(image, o.at_x, o.at_y, limit);
    if (placed.pixels.empty() && placed.outside > 0)
        fail("the image lies wholly outside the coordinates that type " +
             (o.type < 0 ? std::string("0 or 1") : std::to_string(o.type)) + " can reach (0 to " +
             std::to_string(limit) + ")");
    if (placed.pixels.empty())
        fail("the image has no visible pixels: every one is fully transparent");

    const int type = o.type >= 0 ? o.type : wire::choose_type(placed.pixels);
    if (!o.quiet && placed.outside > 0)
        fprintf(stderr, "fbcanvas-send: %zu pixels lie past coordinate %ld and are not sent\n",
                placed.outside, limit);
    if (size_t changed = quantise_all(placed.pixels, type); changed > 0)
        warn("type " + std::to_string(type) + " cannot carry " + std::to_string(changed) +
             " of the pixels exactly: " + loss_description(type));

    const auto datagrams = wire::encode(placed.pixels, type);
    connection link = open_connection(o.host, o.port);

    catch_interrupts();
    const bool progress = !o.quiet && isatty(2);
    const pacer pace(o.rate);
    auto next_report = pace.start + std::chrono::seconds(1);
    totals sent;
    size_t pass = 0;
    do {
        for (size_t i = 0; i < datagrams.size() && !interrupted; ++i) {
            if (!send_datagram(link, datagrams[i])) break;
            ++sent.datagrams;
            sent.bytes += datagrams[i].size();
            sent.pixels +=
                (datagrams[i].size() - wire::header_size) / wire::record_size[size_t(type)];
            pace.wait(sent.datagrams);
            if (progress && clock_type::now() >= next_report) {
                show_progress(i + 1, datagrams.size(), pass);
                next_report += std::chrono::milliseconds(200);
            }
        }
        ++pass;
    } while (o.loop && !interrupted);
    close_connection(link);

    const double seconds = std::chrono::duration<double>(clock_type::now() - pace.start).count();
    if (progress && seconds >= 1) fputs("\r\033[K", stderr);
    if (!o.quiet)
        fprintf(stderr,
                "fbcanvas-send: %zu pixels in %zu datagrams (%zu bytes), type %d, %.2f s%s\n",
                sent.pixels, sent.datagrams, sent.bytes, type, seconds,
                o.loop ? (", " + std::to_string(pass) + " passes").c_str() : "");
    return interrupted && !o.loop ? 130 : 0;
}
