/*
 * Matches the first bytes of a file against a fixed table of signatures and turns the first hit
 * into a one-line refusal that says what the file is and what to do with it. refusal_by_format
 * walks the table in order and asks starts about each entry; without a hit it returns an empty
 * string, which callers take as leave to go on. Nothing is kept between calls.
 */
#include "format_names.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

using namespace std::string_view_literals;

struct known_format {
    size_t at;              // where the magic bytes are
    std::string_view magic; // the bytes
    std::string_view what;  // the format, as a person knows it
    std::string_view todo;  // what to do instead
};

constexpr std::string_view export_picture = "export the page or picture as PNG or JPEG first";
constexpr std::string_view develop_raw =
    "develop it to JPEG or PNG first (darktable, RawTherapee or the camera's own software)";
constexpr std::string_view unpack = "unpack it and give the picture inside";

// The sv suffix counts a literal's full length, so the NUL that ends "IIU\0" is compared as well.
// "\x7F" and "ELF" are separate literals because a hex escape takes in the hex digits that follow
// it, and E is one.
constexpr std::array formats{
    known_format{0, "%PDF-"sv, "a PDF document", export_picture},
    known_format{0, "%!PS"sv, "a PostScript document", export_picture},
    known_format{0, "\xC5\xD0\xD3\xC6"sv, "an EPS document", export_picture},
    known_format{0, "gimp xcf"sv, "a GIMP picture (XCF)", export_picture},
    known_format{0, "PK\x03\x04"sv, "a ZIP archive (or an office document)", unpack},
    known_format{0, "\x1F\x8B"sv, "a gzip-compressed file", unpack},
    known_format{0, "BZh"sv, "a bzip2-compressed file", unpack},
    known_format{0,
                 "\xFD"
                 "7zXZ"sv,
                 "an xz-compressed file", unpack},
    known_format{0, "\x28\xB5\x2F\xFD"sv, "a zstd-compressed file", unpack},
    known_format{0, "7z\xBC\xAF\x27\x1C"sv, "a 7-Zip archive", unpack},
    known_format{0, "Rar!\x1A\x07"sv, "a RAR archive", unpack},
    known_format{0,
                 "\x7F"
                 "ELF"sv,
                 "a program (ELF)", "give a picture or video file"},
    known_format{4, "ftypcrx "sv, "a Canon raw photo (CR3)", develop_raw},
    known_format{0, "FUJIFILMCCD-RAW"sv, "a Fujifilm raw photo (RAF)", develop_raw},
    known_format{0, "IIRO"sv, "an Olympus raw photo (ORF)", develop_raw},
    known_format{0, "IIU\0"sv, "a Panasonic raw photo (RW2)", develop_raw},
    known_format{8, "CR\x02"sv, "a Canon raw photo (CR2)", develop_raw},
};

bool starts(std::span<const uint8_t> head, size_t at, std::string_view magic) {
    // The length is tested first so that memcmp stays inside `head`: the CR2 entry, 3 bytes at
    // offset 8, needs 11 bytes and does not match a shorter head.
    return head.size() >= at + magic.size() &&
           memcmp(head.data() + at, magic.data(), magic.size()) == 0;
}

} // namespace

std::string refusal_by_format(const std::string &name, std::span<const uint8_t> head) {
    for (const known_format &f : formats)
        if (starts(head, f.at, f.magic))
            return name + ": " + std::string(f.what) +
                   ", not a picture or video the sender reads: " + std::string(f.todo);
    return "";
}
