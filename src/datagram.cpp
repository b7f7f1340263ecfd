#include "datagram.h"

#include "screenbuffer.h"

#include <sys/socket.h>

static uint8_t receive_buffer[datagram_capacity];

static uint16_t le16(const uint8_t *b) { return uint16_t(b[0] | b[1] << 8); }
static uint16_t packed_x(const uint8_t *b) { return uint16_t(b[0] | (b[1] & 0xF0) << 4); }
static uint16_t packed_y(const uint8_t *b) { return uint16_t((b[1] & 0x0F) | b[2] << 4); }

// One decoder per record type; each reads exactly record_sizes[type] bytes.
template <unsigned type> static decoded_pixel decode(const uint8_t *b);

template <> decoded_pixel decode<0>(const uint8_t *b) {
    return {le16(b), le16(b + 2), b[4], b[5], b[6], 255};
}
template <> decoded_pixel decode<1>(const uint8_t *b) {
    return {le16(b), le16(b + 2), b[4], b[5], b[6], b[7]};
}
template <> decoded_pixel decode<2>(const uint8_t *b) {
    return {packed_x(b), packed_y(b), b[3], b[4], b[5], 255};
}
template <> decoded_pixel decode<3>(const uint8_t *b) {
    return {packed_x(b), packed_y(b), b[3], b[4], b[5], b[6]};
}
template <> decoded_pixel decode<4>(const uint8_t *b) {
    uint8_t c = b[3];
    return {packed_x(b), packed_y(b), uint8_t(c & 0xE0), uint8_t((c << 3) & 0xE0),
            uint8_t((c << 6) & 0xC0), 255};
}
template <> decoded_pixel decode<5>(const uint8_t *b) {
    uint8_t c = b[3];
    return {packed_x(b),          packed_y(b),          uint8_t(c & 0xC0),
            uint8_t((c << 2) & 0xC0), uint8_t((c << 4) & 0xC0), uint8_t((c << 6) & 0xC0)};
}

decoded_pixel decode_record(unsigned type, const uint8_t *record) {
    switch (type) {
    case 0: return decode<0>(record);
    case 1: return decode<1>(record);
    case 2: return decode<2>(record);
    case 3: return decode<3>(record);
    case 4: return decode<4>(record);
    default: return decode<5>(record);
    }
}

template <unsigned type, unsigned bytes_per_pixel>
static void draw_records(const frame &f, const uint8_t *datagram, size_t len) {
    constexpr size_t size = record_sizes[type];
    for (size_t offset = records_offset; offset + size <= len; offset += size) {
        decoded_pixel p = decode<type>(datagram + offset);
        put_pixel<bytes_per_pixel>(f, p.x, p.y, p.red, p.green, p.blue, p.alpha);
    }
}

template <unsigned bytes_per_pixel>
static void draw_typed(const frame &f, const uint8_t *datagram, size_t len) {
    switch (datagram[0]) {
    case 0: return draw_records<0, bytes_per_pixel>(f, datagram, len);
    case 1: return draw_records<1, bytes_per_pixel>(f, datagram, len);
    case 2: return draw_records<2, bytes_per_pixel>(f, datagram, len);
    case 3: return draw_records<3, bytes_per_pixel>(f, datagram, len);
    case 4: return draw_records<4, bytes_per_pixel>(f, datagram, len);
    case 5: return draw_records<5, bytes_per_pixel>(f, datagram, len);
    default: return;
    }
}

void draw_datagram(const uint8_t *datagram, size_t len) {
    if (len == 0)
        return;
    const frame &f = current_frame();
    if (f.bytes_per_pixel == 3)
        draw_typed<3>(f, datagram, len);
    else
        draw_typed<4>(f, datagram, len);
}

void receive_and_draw(int sock) {
    ssize_t len = recv(sock, receive_buffer, sizeof receive_buffer, 0);
    if (len < 0)
        return;
    draw_datagram(receive_buffer, size_t(len));
}
