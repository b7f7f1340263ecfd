/*
 * Counts datagrams by the type in their first byte and words the totals for the summary: count()
 * takes in one datagram, add() merges other totals, and line() builds its text from counted() and
 * types().
 */
#include "report.h"

#include "wire.h"

std::string counted(size_t n, const std::string &one, const std::string &many) {
    return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

void send_totals::count(std::span<const uint8_t> d) {
    // The first byte indexes the tables, so a datagram must hold at least a full header and have a
    // type from 0 to 5.
    const size_t type = d[0];
    ++datagrams;
    bytes += d.size();
    bytes_by_type[type] += d.size();
    pixels += (d.size() - wire::header_size) / wire::record_size[type];
}

void send_totals::add(const send_totals &other) {
    pixels += other.pixels, datagrams += other.datagrams, bytes += other.bytes;
    for (size_t t = 0; t < 6; ++t)
        bytes_by_type[t] += other.bytes_by_type[t];
}

std::string send_totals::types() const {
    std::string list;
    int used = 0;
    // `used` both places the commas and picks the word: types 2 and 4 give "types 2, 4", no type
    // gives "types none".
    for (size_t t = 0; t < 6; ++t)
        if (bytes_by_type[t] > 0) list += (used++ ? ", " : "") + std::to_string(t);
    return (used == 1 ? "type " : "types ") + (used ? list : "none");
}

std::string send_totals::by_type() const {
    std::string list;
    for (size_t t = 0; t < 6; ++t)
        if (bytes_by_type[t] > 0)
            list += (list.empty() ? "" : ", ") + std::string("type ") + std::to_string(t) + ": " +
                    std::to_string(bytes_by_type[t]) + " bytes";
    return list.empty() ? "no bytes" : list;
}

std::string send_totals::line() const {
    return counted(pixels, "pixel") + " in " + counted(datagrams, "datagram") + " (" +
           counted(bytes, "byte") + "), " + types();
}
