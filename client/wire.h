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

// Writes one record of `type` for `p` at `out`, record_size[type] bytes. Coordinates of packed
// types must be at most 0xFFF; colours are cut to the type's bits.
void put_record(int type, const pixel &p, uint8_t *out);

// All pixels as datagrams of `type`, in order, each full but the last.
std::vector<std::vector<uint8_t>> encode(std::span<const pixel> pixels, int type);

} // namespace wire
