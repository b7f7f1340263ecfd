// Records back from datagrams, by the server's own decoder: what a canvas would draw.
#pragma once

#include "wire.h"

#include <cstdint>
#include <vector>

struct received {
    int type;
    wire::pixel p;
};

// Every whole record of every datagram, in order. Datagrams that are too short or of an unknown
// type give none; well_formed() says whether all were sound.
std::vector<received> decode_all(const std::vector<std::vector<uint8_t>> &datagrams);

// True when every datagram is of a known type, at most 1152 bytes, and holds whole records only.
bool well_formed(const std::vector<std::vector<uint8_t>> &datagrams);
