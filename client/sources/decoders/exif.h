// The EXIF Orientation tag, read from the TIFF structure an EXIF block holds.
#pragma once

#include <cstdint>
#include <span>

// The Orientation (1-8) in IFD0 of `tiff` (the bytes from the TIFF header "II*\0" or "MM\0*"
// on), or 1 when there is none or the structure is broken.
int exif_orientation(std::span<const uint8_t> tiff);

// As exif_orientation, for a JPEG APP1 segment's data (starting "Exif\0\0").
int exif_orientation_of_app1(std::span<const uint8_t> app1);
