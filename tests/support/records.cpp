/*
 * Takes each datagram as two leading bytes, the first being the type, and then records whose size
 * that type fixes.
 */
#include "records.h"

#include "datagram.h"

std::vector<received> decode_all(const std::vector<std::vector<uint8_t>> &datagrams) {
    std::vector<received> out;
    for (const auto &d : datagrams) {
        if (d.size() < 2 || d[0] > 5) continue;
        const size_t size = record_sizes[d[0]];
        // An incomplete tail is dropped: if records were 8 bytes, a datagram of 21 would give two
        // and leave 3.
        for (size_t o = 2; o + size <= d.size(); o += size) {
            decoded_pixel q = decode_record(d[0], d.data() + o);
            out.push_back({d[0], {uint16_t(q.x), uint16_t(q.y), q.red, q.green, q.blue, q.alpha}});
        }
    }
    return out;
}

bool well_formed(const std::vector<std::vector<uint8_t>> &datagrams) {
    for (const auto &d : datagrams)
        if (d.size() < 2 || d[0] > 5 || d.size() > 1152 || (d.size() - 2) % record_sizes[d[0]] != 0)
            return false;
    return true;
}
