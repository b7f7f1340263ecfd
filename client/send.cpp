// fbcanvas-send: paints an image, a solid fill or a test card onto an fbcanvas server.
#include "dither.h"
#include "fit.h"
#include "image.h"
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netdb.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Enough datagrams for a 1920x1080 image to reach a server on the same machine without
// overflowing its socket's default receive buffer; see the README's notes on pacing.
constexpr double default_rate = 20000;
// Datagrams sent back to back before pacing waits; well under what a default buffer holds.
constexpr size_t burst = 16;

const char *usage_text =
    "usage: fbcanvas-send [options] IMAGE\n"
    "       fbcanvas-send [options] --fill WxH:RRGGBB[AA]\n"
    "       fbcanvas-send [options] --test-card WxH\n"
    "\n"
    "Paints IMAGE (PNG, JPEG, PPM, BMP, GIF, TGA; - for standard input) onto an fbcanvas\n"
    "server. PNG alpha is sent as alpha; fully transparent pixels are not sent.\n"
    "\n"
    "options:\n"
    "  --host HOST      server name or address, IPv4 or IPv6 (default localhost)\n"
    "  --port PORT      UDP port (default 5005)\n"
    "  --at X,Y         position of the image's top left pixel (default 0,0)\n"
    "  --type T         record type: auto (default, exact and most compact) or 0 to 5\n"
    "  --fit WxH        scale the picture to fit inside W x H (each 1 to 65535), keeping its\n"
    "                   aspect ratio, down or up\n"
    "  --dither         with --type 4 or 5, diffuse the colours' lost bits to their neighbours\n"
    "                   instead of cutting them (other types are exact and need none)\n"
    "  --rate N         datagrams per second (default 20000)\n"
    "  --loop           paint again and again until interrupted\n"
    "  --quiet          no progress line and no summary\n"
    "  --help           this text\n"
    "\n"
    "exit status: 0 painted, 1 failed (image, host, network), 2 bad usage\n";

struct options {
    std::string host = "localhost", port = std::to_string(wire::default_port);
    long at_x = 0, at_y = 0;
    int type = -1; // auto
    double rate = default_rate;
    bool loop = false, quiet = false, dither = false;
    std::optional<picture_size> fit;
    std::string image_path, fill, test_card;
};

volatile sig_atomic_t interrupted = 0;

[[noreturn]] void usage_error(const std::string &message) {
    fprintf(stderr, "fbcanvas-send: %s\n(see fbcanvas-send --help)\n", message.c_str());
    exit(2);
}

[[noreturn]] void fail(const std::string &message) {
    fprintf(stderr, "fbcanvas-send: %s\n", message.c_str());
    exit(1);
}

std::optional<long> parse_long(const std::string &text, long low, long high) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

// "AxB" with the separator `sep`, each part a number in [low, high].
std::optional<std::pair<long, long>> parse_pair(const std::string &text, char sep, long low,
                                                long high) {
    size_t at = text.find(sep);
    if (at == std::string::npos) return std::nullopt;
    auto a = parse_long(text.substr(0, at), low, high);
    auto b = parse_long(text.substr(at + 1), low, high);
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

constexpr long max_side = 0x10000;
constexpr long max_fit = 0xFFFF;
// Fills and test cards are made in memory; beyond this many pixels a typo would exhaust it.
constexpr long max_area = 1L << 25;

std::optional<std::pair<long, long>> parse_size(const std::string &text) {
    auto size = parse_pair(text, 'x', 1, max_side);
    if (size && size->first * size->second > max_area) return std::nullopt;
    return size;
}

rgba_image make_fill(const std::string &text) {
    size_t colon = text.find(':');
    auto size = parse_size(text.substr(0, colon));
    std::string hex = colon == std::string::npos ? "" : text.substr(colon + 1);
    bool hex_ok = (hex.size() == 6 || hex.size() == 8) &&
                  hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!size || !hex_ok)
        usage_error("--fill wants WxH:RRGGBB or WxH:RRGGBBAA (at most " + std::to_string(max_area) +
                    " pixels), not '" + text + "'");
    auto byte = [&](size_t i) { return uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)); };
    return solid_image(unsigned(size->first), unsigned(size->second), byte(0), byte(2), byte(4),
                       hex.size() == 8 ? byte(6) : 255);
}

options parse_options(int argc, char **argv) {
    enum { host = 256, port, at, type, rate, loop, quiet, fill, card, fit, dither, help };
    static const option long_options[] = {{"host", required_argument, nullptr, host},
                                          {"port", required_argument, nullptr, port},
                                          {"at", required_argument, nullptr, at},
                                          {"type", required_argument, nullptr, type},
                                          {"rate", required_argument, nullptr, rate},
                                          {"loop", no_argument, nullptr, loop},
                                          {"quiet", no_argument, nullptr, quiet},
                                          {"fill", required_argument, nullptr, fill},
                                          {"test-card", required_argument, nullptr, card},
                                          {"fit", required_argument, nullptr, fit},
                                          {"dither", no_argument, nullptr, dither},
                                          {"help", no_argument, nullptr, help},
                                          {nullptr, 0, nullptr, 0}};
    options o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        std::string value = optarg ? optarg : "";
        switch (c) {
        case host:
            o.host = value.size() > 2 && value.front() == '[' && value.back() == ']'
                         ? value.substr(1, value.size() - 2)
                         : value;
            if (o.host.empty()) usage_error("--host wants a name or an address");
            break;
        case port:
            if (!parse_long(value, 1, 65535))
                usage_error("--port wants a number from 1 to 65535, not '" + value + "'");
            o.port = value;
            break;
        case at: {
            auto xy = parse_pair(value, ',', -max_side, max_side);
            if (!xy) usage_error("--at wants X,Y, not '" + value + "'");
            o.at_x = xy->first, o.at_y = xy->second;
            break;
        }
        case type:
            if (value == "auto")
                o.type = -1;
            else if (auto t = parse_long(value, 0, 5))
                o.type = int(*t);
            else
                usage_error("--type wants auto or 0 to 5, not '" + value + "'");
            break;
        case rate: {
            char *end = nullptr;
            o.rate = strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(o.rate >= 1 && o.rate <= 1e7))
                usage_error("--rate wants datagrams per second, 1 to 10000000, not '" + value +
                            "'");
            break;
        }
        case fit: {
            auto box = parse_pair(value, 'x', 1, max_fit);
            if (!box) usage_error("--fit wants WxH, each 1 to 65535, not '" + value + "'");
            o.fit = picture_size{unsigned(box->first), unsigned(box->second)};
            break;
        }
        case dither: o.dither = true; break;
        case loop: o.loop = true; break;
        case quiet: o.quiet = true; break;
        case fill: o.fill = value; break;
        case card: o.test_card = value; break;
        case help: fputs(usage_text, stdout); exit(0);
        default: usage_error(std::string("unknown option or missing value: ") + argv[optind - 1]);
        }
    }
    int sources = (optind < argc) + !o.fill.empty() + !o.test_card.empty();
    if (sources != 1 || argc - optind > 1)
        usage_error("give exactly one of IMAGE, --fill or --test-card");
    if (optind < argc) o.image_path = argv[optind];
    return o;
}

rgba_image source_image(const options &o) {
    if (!o.fill.empty()) return make_fill(o.fill);
    if (!o.test_card.empty()) {
        auto size = parse_size(o.test_card);
        if (!size)
            usage_error("--test-card wants WxH (at most " + std::to_string(max_area) +
                        " pixels), not '" + o.test_card + "'");
        return test_card(unsigned(size->first), unsigned(size->second));
    }
    std::string error;
    auto image = load_image(o.image_path, error);
    if (!image) fail(error);
    return *image;
}

rgba_image fit_picture(const rgba_image &image, picture_size box) {
    const picture_size size = fitted_size(image.width, image.height, box);
    if (long(size.width) * long(size.height) > max_area)
        usage_error("--fit " + std::to_string(box.width) + "x" + std::to_string(box.height) +
                    " would scale the picture to " + std::to_string(size.width) + "x" +
                    std::to_string(size.height) + ", more than the at most " +
                    std::to_string(max_area) + " pixels that are made in memory");
    auto scaled = scale_image(image, size);
    if (!scaled) fail("not enough memory to scale the picture");
    return std::move(*scaled);
}

int open_socket(const options &o) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found);
    if (rc != 0) fail("cannot resolve " + o.host + ": " + gai_strerror(rc));
    int sock = -1;
    std::string error;
    for (addrinfo *a = found; a && sock < 0; a = a->ai_next) {
        sock = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (sock >= 0 && connect(sock, a->ai_addr, a->ai_addrlen) != 0) {
            error = strerror(errno);
            close(sock);
            sock = -1;
        }
    }
    freeaddrinfo(found);
    if (sock < 0) fail("cannot reach " + o.host + " port " + o.port + ": " + error);
    return sock;
}

struct totals {
    size_t pixels = 0, datagrams = 0, bytes = 0;
};

// False when an interrupt came before the datagram could be sent.
bool send_datagram(int sock, const std::vector<uint8_t> &d, const options &o) {
    for (;;) {
        if (send(sock, d.data(), d.size(), 0) == ssize_t(d.size())) return true;
        if (errno == EINTR && interrupted) return false;
        if (errno == EINTR) continue;
        if (errno == ENOBUFS || errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        if (errno == ECONNREFUSED)
            fail(o.host + " port " + o.port + " refused the datagrams: is fbcanvas running there?");
        fail(std::string("send: ") + strerror(errno));
    }
}

void show_progress(size_t done, size_t total, size_t pass) {
    if (pass > 0)
        fprintf(stderr, "\rpass %zu: %zu/%zu datagrams (%zu%%)   ", pass + 1, done, total,
                done * 100 / total);
    else
        fprintf(stderr, "\r%zu/%zu datagrams (%zu%%)   ", done, total, done * 100 / total);
}

void on_interrupt(int) {
    interrupted = 1;
}

// Keeps the sender at most `burst` datagrams ahead of `sent` datagrams at one per `period` since
// `start`, sleeping in short steps so that an interrupt is seen at once even at a low rate.
void pace(clock_type::time_point start, std::chrono::duration<double> period, size_t sent) {
    const auto due = start + std::chrono::duration_cast<clock_type::duration>(
                                 period * double(sent > burst ? sent - burst : 0));
    while (!interrupted && clock_type::now() < due)
        std::this_thread::sleep_for(
            std::min<clock_type::duration>(due - clock_type::now(), std::chrono::milliseconds(50)));
}

} // namespace

int main(int argc, char **argv) {
    options o = parse_options(argc, argv);
    rgba_image image = source_image(o);
    if (o.fit) image = fit_picture(image, *o.fit);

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
    const size_t changed =
        size_t(std::count_if(placed.pixels.begin(), placed.pixels.end(),
                             [&](const wire::pixel &p) { return !wire::exact(type, p); }));
    const bool dithered = o.dither && dither::lossy(type) && changed > 0;
    if (dithered) {
        dither::diffuse(image, type);
        placed = place(image, o.at_x, o.at_y, limit);
    }
    for (wire::pixel &p : placed.pixels)
        p = wire::quantise(type, p);
    if (changed > 0)
        fprintf(stderr, "fbcanvas-send: type %d cannot carry %zu of the pixels exactly: %s\n", type,
                changed,
                type == 4 && dithered   ? "colours are dithered to 3-3-2 levels and drawn opaque"
                : type == 4             ? "colours keep their top 3-3-2 bits and are drawn opaque"
                : type == 5 && dithered ? "colours are dithered to 2-2-2 levels, alpha keeps its "
                                          "top 2 bits"
                : type == 5             ? "colours and alpha keep their top 2 bits"
                                        : "translucent pixels are drawn opaque");

    const auto datagrams = wire::encode(placed.pixels, type);
    const int sock = open_socket(o);

    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);
    const bool progress = !o.quiet && isatty(2);
    const auto start = clock_type::now();
    const auto period = std::chrono::duration<double>(1.0 / o.rate);
    auto next_report = start + std::chrono::seconds(1);
    totals sent;
    size_t pass = 0;
    do {
        for (size_t i = 0; i < datagrams.size() && !interrupted; ++i) {
            if (!send_datagram(sock, datagrams[i], o)) break;
            ++sent.datagrams;
            sent.bytes += datagrams[i].size();
            sent.pixels +=
                (datagrams[i].size() - wire::header_size) / wire::record_size[size_t(type)];
            pace(start, period, sent.datagrams);
            if (progress && clock_type::now() >= next_report) {
                show_progress(i + 1, datagrams.size(), pass);
                next_report += std::chrono::milliseconds(200);
            }
        }
        ++pass;
    } while (o.loop && !interrupted);
    close(sock);

    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (progress && seconds >= 1) fputs("\r\033[K", stderr);
    if (!o.quiet)
        fprintf(stderr,
                "fbcanvas-send: %zu pixels in %zu datagrams (%zu bytes), type %d, %.2f s%s\n",
                sent.pixels, sent.datagrams, sent.bytes, type, seconds,
                o.loop ? (", " + std::to_string(pass) + " passes").c_str() : "");
    return interrupted && !o.loop ? 130 : 0;
}
