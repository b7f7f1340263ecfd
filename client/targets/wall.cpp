/*
 * Reads a wall file into tiles and works out how pictures and datagram runs are spread over them.
 * load_wall chains the reading steps: read_wall_file fetches the text, parse_wall checks it line
 * by line and stops at the first fault, and wall_message puts the path and line in front of the
 * reason. Lines and fields are views into the text, which must outlive the parsing; parse_line
 * copies what a tile keeps. The geometry and ordering functions hold no state between calls.
 */
#include "wall.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

result<std::string> read_wall_file(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return failure("cannot open " + path + ": " + strerror(errno));
    std::string text;
    char chunk[8192];
    size_t n;
    // Ends after the chunk that takes the text past the limit, so an endless device cannot hold
    // the loop. The excess is kept, not cut off, because parse_wall rejects the file by its size.
    while (text.size() <= max_wall_file && (n = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    // Saved before fclose, which may change errno.
    const int read_error = ferror(file) ? errno : 0;
    fclose(file);
    if (read_error != 0) return failure("cannot read " + path + ": " + strerror(read_error));
    return text;
}

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string_view::npos) {
        // The last field has no blank after it; min turns the npos of that search into the end of
        // the line.
        size_t end = std::min(line.find_first_of(" \t", at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

// A decimal number from `low` to `high`, digits only.
std::optional<long> number(std::string_view text, long low, long high) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // Leading zeros go before the length test, so "0000080" is read as 80. At least one digit
    // stays: for "000" the search gives npos, and min removes two characters, leaving "0".
    text.remove_prefix(std::min(text.find_first_not_of('0'), text.size() - 1));
    // Six digits cannot overflow a long, and the upper bounds passed in this file have five, so a
    // longer number is out of range anyway.
    if (text.size() > 6) return std::nullopt;
    long value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::string quoted(std::string_view text) {
    std::string q(1, '\'');
    q.append(text).push_back('\'');
    return q;
}

// One canvas line; the reason of its first fault when it has one.
std::optional<wall_tile> parse_line(const std::vector<std::string_view> &fields,
                                    std::string &reason) {
    if (fields.size() != 6) {
        reason = "wants 6 fields, HOST PORT X Y W H, not " + std::to_string(fields.size());
        return std::nullopt;
    }
    wall_tile tile;
    std::string_view host = fields[0];
    // Lets an IPv6 address be written in brackets, as in [::1], and stores it bare for name
    // resolution. A lone "[]" is too short to match and stays as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    tile.host = host;
    auto port = number(fields[1], 1, 65535);
    if (!port) {
        reason = "PORT wants a number from 1 to 65535, not " + quoted(fields[1]);
        return std::nullopt;
    }
    // Rebuilt from the number, so "0080" is stored as "80".
    tile.port = std::to_string(*port);
    static constexpr const char *names[] = {"X", "Y", "W", "H"};
    long *values[] = {&tile.x, &tile.y, &tile.width, &tile.height};
    for (size_t i = 0; i < 4; ++i) {
        // X and Y may be 0, but W and H start at 1, so no parsed tile is empty.
        const long low = i < 2 ? 0 : 1;
        auto value = number(fields[2 + i], low, max_wall_value);
        if (!value) {
            reason = std::string(names[i]) + " wants a number from " + std::to_string(low) +
                     " to " + std::to_string(max_wall_value) + ", not " + quoted(fields[2 + i]);
            return std::nullopt;
        }
        *values[i] = *value;
    }
    return tile;
}

std::string describe(const wall_tile &t) {
    return std::to_string(t.width) + "x" + std::to_string(t.height) + " at " + std::to_string(t.x) +
           "," + std::to_string(t.y);
}

} // namespace

bool tiles_overlap(const wall_tile &a, const wall_tile &b) {
    // Each tile covers x up to but not including x + width. Tiles at x 0 and x 100, both 100 wide,
    // only touch: 100 < 0 + 100 is false, so they do not overlap.
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

std::optional<std::vector<wall_tile>> parse_wall(std::string_view text, wall_error &error) {
    if (text.size() > max_wall_file) {
        error = {0, "not a wall file: longer than " + std::to_string(max_wall_file) + " bytes"};
        return std::nullopt;
    }
    std::vector<wall_tile> tiles;
    int line_number = 0;
    for (size_t at = 0; at < text.size();) {
        // A last line without a newline ends at the end of the text. `at` then passes the size and
        // stops the loop, and a final newline adds no extra line.
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Counted before blank lines and comments are skipped, so that the numbers match what an
        // editor shows.
        ++line_number;
        // Accepts files with CRLF line ends; otherwise the '\r' would stick to the last field and
        // fail the digit check.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fields = fields_of(line);
        if (fields.empty() || fields[0].front() == '#') continue;
        std::string reason;
        auto tile = parse_line(fields, reason);
        if (!tile) {
            error = {line_number, reason};
            return std::nullopt;
        }
        tile->line = line_number;
        // Checking against the earlier tiles covers each pair once and puts the fault on the later
        // line of the two.
        for (const wall_tile &earlier : tiles) {
            if (tiles_overlap(earlier, *tile)) {
                error = {line_number, "the tile " + describe(*tile) + " overlaps the tile " +
                                          describe(earlier) + " of line " +
                                          std::to_string(earlier.line)};
                return std::nullopt;
            }
        }
        tiles.push_back(*tile);
    }
    if (tiles.empty()) {
        error = {0, "no canvas lines (HOST PORT X Y W H)"};
        return std::nullopt;
    }
    return tiles;
}

std::string wall_message(const std::string &path, const wall_error &error) {
    if (error.line == 0) return path + ": " + error.reason;
    return path + ":" + std::to_string(error.line) + ": " + error.reason;
}

result<std::vector<wall_tile>> load_wall(const std::string &path) {
    result<std::string> text = read_wall_file(path);
    if (!text) return text.failed();
    wall_error bad;
    auto tiles = parse_wall(*text, bad);
    if (!tiles) return bad_usage(wall_message(path, bad));
    return *tiles;
}

tile_window window_on_tile(unsigned width, unsigned height, long at_x, long at_y,
                           const wall_tile &tile) {
    // Example: a 300 x 100 picture at 50,0 and a tile at 200,0 of 100 x 50 meet from x 200 to 300
    // and y 0 to 50. The window is column 150, row 0, 100 x 50, landing at 0,0 in the tile.
    const long left = std::max(at_x, tile.x),
               right = std::min(at_x + long(width), tile.x + tile.width);
    const long top = std::max(at_y, tile.y),
               bottom = std::min(at_y + long(height), tile.y + tile.height);
    // Must come before the casts below, where a negative width or height would become a huge
    // unsigned one.
    if (left >= right || top >= bottom) return {};
    return {unsigned(left - at_x),  unsigned(top - at_y), unsigned(right - left),
            unsigned(bottom - top), left - tile.x,        top - tile.y};
}

std::vector<std::pair<size_t, size_t>> interleaved_order(const std::vector<size_t> &counts) {
    std::vector<std::pair<size_t, size_t>> order;
    size_t total = 0;
    for (size_t n : counts)
        total += n;
    order.reserve(total);
    // Pairs are made canvas by canvas, and the stable sort keeps that order for equal fractions.
    // Counts {1, 3} give 1/2 for canvas 0 and 1/6, 3/6, 5/6 for canvas 1, so the result is (1,0),
    // (0,0), (1,1), (1,2). A canvas with count 0 adds no pairs.
    for (size_t t = 0; t < counts.size(); ++t)
        for (size_t i = 0; i < counts[t]; ++i)
            order.emplace_back(t, i);
    // (2i + 1) / 2n compared without division: (2i + 1) * m against (2j + 1) * n.
    std::stable_sort(order.begin(), order.end(), [&](const auto &a, const auto &b) {
        return (2 * a.second + 1) * counts[b.first] < (2 * b.second + 1) * counts[a.first];
    });
    return order;
}
