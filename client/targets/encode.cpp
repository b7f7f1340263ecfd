/*
 * Turns frames into records by comparing each row with the values last sent. The constructor
 * settles which columns and rows the record types can reach, and encode picks the encode_rows
 * instance for the frame's channels and type. For each row, scan_row packs the columns and values
 * that go out, these are stored in `sent`, and then they are written to the datagram builder,
 * singly or in runs. `sent` carries over from one call to the next, so frames have to be encoded
 * in the order they are sent.
 */
#include "encode.h"

#include "delta_scan.h"
#include "record_runs.h"

#include "wire_limits.h"

#include <algorithm>

namespace {

constexpr uint32_t pack(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
}

// What a forced type keeps of a packed pixel: (value & keep) | set.
struct quantiser {
    uint32_t keep, set;
};
// Indexed by record type. Entry 4, for example, keeps the top three bits of red and green and the
// top two of blue, and forces alpha to 255: red 0xFF becomes 0xE0.
constexpr quantiser quantisers[6] = {
    {0x00FFFFFF, 0xFF000000}, {0xFFFFFFFF, 0},          {0x00FFFFFF, 0xFF000000},
    {0xFFFFFFFF, 0},          {0x00C0E0E0, 0xFF000000}, {0xC0C0C0C0, 0},
};

// What the scan may write, and the record writer read, past a row's changed pixels.
constexpr size_t entries_slack = std::max(delta_scan_slack, record_run_reach);

// A row's visible span: the columns whose screen coordinate lies in [0, limit].
std::pair<unsigned, unsigned> visible_span(long at, unsigned length, long limit) {
    // With limit 65535, a frame of 100 columns at -10 gives [10, 100), and one at 65500 gives [0,
    // 36), its last column landing on 65535. A frame wholly off the screen gives the empty span.
    long first = std::max(0L, -at), end = std::min(long(length), limit - at + 1);
    if (end <= first) return {0, 0};
    return {unsigned(first), unsigned(end)};
}

} // namespace

frame_encoder::frame_encoder(unsigned width, unsigned height, long at_x, long at_y, int forced_type)
    : width(width), height(height), at_x(at_x), at_y(at_y), forced_type(forced_type),
      sent(size_t(width) * height, 0), changed_columns(width + entries_slack),
      changed_values(width + entries_slack) {
    const long limit = limits::max_coordinate(forced_type);
    std::tie(first_column, end_column) = visible_span(at_x, width, limit);
    std::tie(first_row, end_row) = visible_span(at_y, height, limit);
    if (first_column == end_column || first_row == end_row) first_column = end_column = 0;
}

frame_encoder::counts frame_encoder::encode(const frame_view &f, bool whole,
                                            wire::datagram_builder &out) {
    const bool forced = forced_type >= 0;
    // Choosing the instance here keeps the tests for channels and forced type out of the pixel
    // loops.
    if (f.channels == 3)
        return forced ? encode_rows<3, true>(f, whole, out) : encode_rows<3, false>(f, whole, out);
    return forced ? encode_rows<4, true>(f, whole, out) : encode_rows<4, false>(f, whole, out);
}

template <unsigned channels, bool forced>
frame_encoder::counts frame_encoder::encode_rows(const frame_view &f, bool whole,
                                                 wire::datagram_builder &out) {
    counts c;
    // Without a forced type, entry 1 keeps every bit and sets none.
    const quantiser q = quantisers[forced ? size_t(forced_type) : 1];
    const delta_rule rule{channels, whole, forced, q.keep, q.set};
    auto value_at = [&](const uint8_t *in) {
        const uint32_t original = pack(in[0], in[1], in[2], channels == 4 ? in[3] : 255);
        return std::pair{original, forced ? (original & q.keep) | q.set : original};
    };
    for (unsigned row = first_row; row < end_row; ++row) {
        const uint8_t *in = f.row(row);
        const uint8_t *before = f.undithered ? f.undithered + size_t(row) * f.stride() : in;
        uint32_t *last = sent.data() + size_t(row) * width;
        // First the columns to send, without a branch per pixel: changes are often scattered,
        // and a mispredicted branch costs more than the comparison itself.
        const size_t n = scan_row(in, last, first_column, end_column, rule, changed_columns.data(),
                                  changed_values.data());
        const uint16_t y = uint16_t(at_y + row);
        // Stores the value after quantising, the same one the scan compares: with type 4, red
        // going from 0xE1 to 0xE5 stays 0xE0 and sends nothing. Pixels of alpha 0 are not among
        // the n, so their entry keeps what was last sent, and the same colour coming back later is
        // not sent again.
        for (size_t i = 0; i < n; ++i)
            last[changed_columns[i]] = changed_values[i];
        auto pixel_at = [&](size_t i) {
            const uint32_t value = changed_values[i];
            return wire::pixel{uint16_t(at_x + changed_columns[i]),
                               y,
                               uint8_t(value),
                               uint8_t(value >> 8),
                               uint8_t(value >> 16),
                               uint8_t(value >> 24)};
        };
        for (size_t i = 0; i < n;) {
            const wire::pixel p = pixel_at(i);
            if constexpr (forced) {
                const uint32_t original =
                    value_at(before + size_t(changed_columns[i]) * channels).first;
                // Measured on the undithered pixel where there is one: red 0xE1 under type 4
                // counts, as its low bits are lost, and so does alpha 128 under a type that forces
                // 255.
                c.inexact += ((original & q.keep) | q.set) != original;
                out.add(forced_type, p);
                ++i;
                continue;
            }
            // Runs of the opaque packed types are written a vector at a time.
            const int type = wire::cheapest_type(p);
            if (type == 2 || type == 4) {
                const wire::datagram_builder::room room = out.room_for(type);
                const size_t run =
                    put_record_run(type, changed_columns.data() + i, changed_values.data() + i,
                                   std::min(n - i, room.records), unsigned(at_x), y, room.at);
                // The run is already written at room.at, and added() makes the builder count it. A
                // run of 0 falls through to the single add below, so that i moves on in every
                // turn.
                if (run > 0) {
                    out.added(type, run);
                    i += run;
                    continue;
                }
            }
            out.add(type, p);
            ++i;
        }
        c.records += n;
    }
    return c;
}

// Walks the whole frame, not just the visible span, and leaves `sent` alone. Pixels of 3 channels
// have no alpha and all count as drawn.
frame_encoder::reach frame_encoder::drawn(const frame_view &f) const {
    reach r;
    for (unsigned row = 0; row < height; ++row) {
        const uint8_t *in = f.row(row);
        const bool row_inside = row >= first_row && row < end_row;
        for (unsigned column = 0; column < width; ++column) {
            if (f.channels == 4 && in[size_t(column) * 4 + 3] == 0) continue;
            const bool inside = row_inside && column >= first_column && column < end_column;
            ++(inside ? r.inside : r.outside);
        }
    }
    return r;
}
