// The inner loops of to_light and from_light (linear_light.h) for rows without alpha, in SIMD where
// the processor has it (Highway, the instruction set chosen at run time): each channel's linear
// light gathered from the table, a vector of pixels at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Turns the first pixels of the row of `width` RGBA pixels at `rgba` into red, green and blue
// planes of linear light, `table[v]` for each channel's value v (a table of 256 values, each at
// most 65535); returns how many, a whole number of vectors (the rest are left to the caller).
size_t light_of_row(const uint8_t *rgba, unsigned width, const uint32_t *table, uint16_t *red,
                    uint16_t *green, uint16_t *blue);

// The way back: the first pixels of the red, green and blue planes of linear light into `width`
// RGBA pixels at `rgba`, each channel `table[l]` for its light l (a table of 65536 bytes and 3
// more past them, which are read but not used) and alpha 255; returns how many, as above.
size_t srgb_of_row(const uint16_t *red, const uint16_t *green, const uint16_t *blue, unsigned width,
                   const uint8_t *table, uint8_t *rgba);

// The name of the instruction set light_of_row uses now, and every one it is built for that
// this processor has (Highway's target bits), for tests.
const char *light_rows_target();
std::vector<int64_t> light_rows_targets();
