// The encoder of the canvas's wire format: pixels in, datagrams out.
//
// A datagram is a type byte, a zero byte, then as many whole records of that type as fit in
// 1152 bytes. Types 0 and 1 carry 16-bit coordinates; 2 to 5 carry 12-bit ones packed in three
// bytes. Types 1, 3 and 5 carry alpha; 4 and 5 carry the colour in one byte (3-3-2, 2-2-2-2).
#pragma once

#include "datagram.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace wire {

struct pixel {
    uint16_t x, y;
    uint8_t red, green, blue, alpha;
    bool operator==(const pixel &) const = default;
};

constexpr size_t max_datagram = datagram_capacity;
constexpr size_t header_size = records_offset;
constexpr std::array<size_t, 6> record_size = record_sizes;
constexpr uint16_t default_port = pixel_port;
constexpr uint16_t max_packed_coordinate = 0xFFF;

constexpr size_t records_per_datagram(int type) {
    return (max_datagram - header_size) / record_size[size_t(type)];
}
constexpr bool has_alpha(int type) {
    return type == 1 || type == 3 || type == 5;
}
constexpr bool is_packed(int type) {
    return type >= 2;
}

// True when `type` carries the pixel exactly: its coordinates fit, its colour and alpha are
// among the values the type can express.
bool exact(int type, const pixel &p);

// The pixel as a server decodes it after it has been sent as `type`: colour and alpha cut to the
// type's top bits, alpha 255 where the type has none. Coordinates are left as they are.
pixel quantise(int type, const pixel &p);

// The most compact type that carries every pixel exactly (see the rules in wire.cpp), or -1 for
// an empty run.
int choose_type(std::span<const pixel> pixels);

// The most compact type that carries this one pixel exactly. With x and y both at most 0xFFF:
// 4 for an opaque 3-3-2 colour, else 5 for a 2-2-2 colour with alpha 64, 128 or 192, else 2 when
// opaque, else 3; beyond: 0 when opaque, else 1. Alpha 0 draws nothing and is never to be sent.
constexpr int cheapest_type(const pixel &p) {
    const bool opaque = p.alpha == 255;
    if (p.x > max_packed_coordinate || p.y > max_packed_coordinate) return opaque ? 0 : 1;
    if (opaque) return (p.red & 0x1F) == 0 && (p.green & 0x1F) == 0 && (p.blue & 0x3F) == 0 ? 4 : 2;
    return (p.red & 0x3F) == 0 && (p.green & 0x3F) == 0 && (p.blue & 0x3F) == 0 &&
                   (p.alpha & 0x3F) == 0
               ? 5
               : 3;
}

// Writes one record of `type` for `p` at `out`, record_size[type] bytes. Coordinates of packed
// types must be at most 0xFFF; colours are cut to the type's bits.
inline void put_record(int type, const pixel &p, uint8_t *out) {
    if (!is_packed(type)) {
        out[0] = uint8_t(p.x), out[1] = uint8_t(p.x >> 8);
        out[2] = uint8_t(p.y), out[3] = uint8_t(p.y >> 8);
        out[4] = p.red, out[5] = p.green, out[6] = p.blue;
        if (type == 1) out[7] = p.alpha;
        return;
    }
    out[0] = uint8_t(p.x);
    out[1] = uint8_t(((p.x >> 8) & 0x0F) << 4 | (p.y & 0x0F));
    out[2] = uint8_t(p.y >> 4);
    switch (type) {
    case 2:
    case 3:
        out[3] = p.red, out[4] = p.green, out[5] = p.blue;
        if (type == 3) out[6] = p.alpha;
        break;
    case 4: out[3] = uint8_t((p.red & 0xE0) | (p.green & 0xE0) >> 3 | p.blue >> 6); break;
    case 5:
        out[3] =
            uint8_t((p.red & 0xC0) | (p.green & 0xC0) >> 2 | (p.blue & 0xC0) >> 4 | p.alpha >> 6);
        break;
    }
}

// All pixels as datagrams of `type`, in order, each full but the last.
std::vector<std::vector<uint8_t>> encode(std::span<const pixel> pixels, int type);

// Bytes past the records it takes that a writer of several records at once may write into an
// open datagram (see datagram_builder::room_for).
constexpr size_t record_run_slack = 128;

// Records of any types, grouped by type: one open datagram per type, handed to `sink` as soon as
// it is full, so that only the last datagram of each type is short (see flush).
class datagram_builder {
  public:
    using sink_type = std::function<void(std::span<const uint8_t>)>;
    explicit datagram_builder(sink_type sink) : sink(std::move(sink)) {}

    void add(int type, const pixel &p) {
        open_datagram &d = open[size_t(type)];
        put_record(type, p, d.bytes.data() + d.length);
        added(type, 1);
    }

    // For writers of several records at once: where the next record of `type` goes in its open
    // datagram, and how many more it takes (at least one). Up to record_run_slack bytes past
    // them may be written too; `added` then counts the records written.
    struct room {
        uint8_t *at;
        size_t records;
    };
    room room_for(int type) {
        open_datagram &d = open[size_t(type)];
        return {d.bytes.data() + d.length, (max_datagram - d.length) / record_size[size_t(type)]};
    }
    void added(int type, size_t records) {
        open_datagram &d = open[size_t(type)];
        d.length += records * record_size[size_t(type)];
        if (d.length + record_size[size_t(type)] > max_datagram) hand_on(type);
    }

    // Hands on the datagrams still open, shortest type number first.
    void flush() {
        for (int type = 0; type < 6; ++type)
            if (open[size_t(type)].length > header_size) hand_on(type);
    }

  private:
    struct open_datagram {
        std::array<uint8_t, max_datagram + record_run_slack> bytes;
        size_t length = header_size;
    };
    std::array<open_datagram, 6> open;
    sink_type sink;

    void hand_on(int type);
};

// All pixels as datagrams, each in its cheapest type (see cheapest_type), full but the last of
// each type. Pixels of alpha 0 are left out.
std::vector<std::vector<uint8_t>> encode_cheapest(std::span<const pixel> pixels);

} // namespace wire
