// The drawing protocol: a type byte, one unread byte, then records of the layout the type selects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint16_t pixel_port = 5005;
constexpr size_t datagram_capacity = 1152;
constexpr size_t records_offset = 2;

// Record size of each type, 0 to 5; a larger type byte makes the whole datagram ignored.
constexpr std::array<size_t, 6> record_sizes = {7, 8, 6, 7, 4, 4};

// x and y are 16-bit values (12-bit for the packed types), held in full-width integers.
struct decoded_pixel {
    unsigned x, y;
    uint8_t red, green, blue, alpha;
};

// The values one record of `type` (0 to 5) gives to the pixel writer.
decoded_pixel decode_record(unsigned type, const uint8_t *record);

// Draws every whole record of the datagram held in bytes 0 to len-1 of `datagram`, in order.
// A trailing record that the datagram holds only in part is dropped. Runs of consecutive pixels
// on one line are stored together (pixel_runs.h); the framebuffer ends as draw_datagram_scalar
// leaves it, byte for byte.
void draw_datagram(const uint8_t *datagram, size_t len);

// The same, one record at a time through the scalar pixel writer: the reference walk.
void draw_datagram_scalar(const uint8_t *datagram, size_t len);
