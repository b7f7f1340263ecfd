// The wall file, the cutting of a picture into tiles and the interleaving of canvases.
#include "test_files.h"
#include "wall.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// A wall file that must be accepted, with the tiles it must give. The name becomes part of the
// test's name.
struct good_row {
    const char *name;
    const char *text;
    std::vector<wall_tile> tiles; // host, port, x, y, width, height, line
};

void PrintTo(const good_row &row, std::ostream *os) {
    *os << row.name;
}

const good_row good_rows[] = {
    {"one_canvas", "127.0.0.1 5005 0 0 640 480\n", {{"127.0.0.1", "5005", 0, 0, 640, 480, 1}}},
    {"no_final_newline", "a 1 0 0 1 1", {{"a", "1", 0, 0, 1, 1, 1}}},
    {"comments_and_blank_lines_count_as_lines",
     "# left and right\n\n  # indented comment\nleft 5005 0 0 100 50\n\t\nright 5006 110 0 100 "
     "50\n",
     {{"left", "5005", 0, 0, 100, 50, 4}, {"right", "5006", 110, 0, 100, 50, 6}}},
    {"tabs_and_runs_of_blanks", "  h\t\t7000   1 2\t3 4  \n", {{"h", "7000", 1, 2, 3, 4, 1}}},
    {"crlf_line_ends",
     "a 1 0 0 2 2\r\nb 2 2 0 2 2\r\n",
     {{"a", "1", 0, 0, 2, 2, 1}, {"b", "2", 2, 0, 2, 2, 2}}},
    {"bracketed_ipv6_address", "[::1] 5005 0 0 8 8\n", {{"::1", "5005", 0, 0, 8, 8, 1}}},
    {"bare_ipv6_address", "::1 5005 0 0 8 8\n", {{"::1", "5005", 0, 0, 8, 8, 1}}},
    {"touching_edges_do_not_overlap",
     "a 1 0 0 10 10\nb 1 10 0 10 10\nc 1 0 10 10 10\nd 1 10 10 10 10\n",
     {{"a", "1", 0, 0, 10, 10, 1},
      {"b", "1", 10, 0, 10, 10, 2},
      {"c", "1", 0, 10, 10, 10, 3},
      {"d", "1", 10, 10, 10, 10, 4}}},
    {"largest_values",
     "a 65535 65535 65535 65535 65535\n",
     {{"a", "65535", 65535, 65535, 65535, 65535, 1}}},
    {"leading_zeros", "a 05005 007 0 010 0000000001\n", {{"a", "5005", 7, 0, 10, 1, 1}}},
};

class wall_file : public testing::TestWithParam<good_row> {};

TEST_P(wall_file, gives_its_tiles_in_file_order) {
    wall_error error;
    auto tiles = parse_wall(GetParam().text, error);
    // The reason is printed and the test ends here on a refusal, because the lines below
    // dereference the result.
    ASSERT_TRUE(tiles) << "line " << error.line << ": " << error.reason;
    // Equal lengths are required before both lists are read with one index.
    ASSERT_EQ(tiles->size(), GetParam().tiles.size());
    for (size_t i = 0; i < tiles->size(); ++i) {
        const wall_tile &got = (*tiles)[i], &want = GetParam().tiles[i];
        EXPECT_EQ(got.host, want.host) << "tile " << i;
        EXPECT_EQ(got.port, want.port) << "tile " << i;
        EXPECT_EQ(got.x, want.x) << "tile " << i;
        EXPECT_EQ(got.y, want.y) << "tile " << i;
        EXPECT_EQ(got.width, want.width) << "tile " << i;
        EXPECT_EQ(got.height, want.height) << "tile " << i;
        // The line is kept with the tile so that later messages, such as one about an overlap, can
        // name it.
        EXPECT_EQ(got.line, want.line) << "tile " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(rows, wall_file, testing::ValuesIn(good_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// A wall file that must be refused. The message needs to be only a part of the reason, so a row
// pins down the words that matter to it.
struct bad_row {
    const char *name;
    const char *text;
    int line;            // 0: the file as a whole
    const char *message; // a part of the reason
};

void PrintTo(const bad_row &row, std::ostream *os) {
    *os << row.name;
}

// A # after the fields starts no comment: it and the word behind it count as fields 7 and 8. The
// number with twenty nines exceeds 64 bits and must be refused, not wrapped. In the first overlap
// row the tiles share the single pixel 99,99, the smallest overlap there can be.
const bad_row bad_rows[] = {
    {"empty_file", "", 0, "no canvas lines"},
    {"only_comments_and_blanks", "# nothing yet\n\n   \n", 0, "no canvas lines"},
    {"five_fields", "a 5005 0 0 10\n", 1, "wants 6 fields, HOST PORT X Y W H, not 5"},
    {"seven_fields", "a 5005 0 0 10 10 10\n", 1, "not 7"},
    {"comment_after_the_fields", "a 5005 0 0 10 10 # left\n", 1, "not 8"},
    {"unit_after_a_number", "a 5005 40px 0 10 10\n", 1,
     "X wants a number from 0 to 65535, not '40px'"},
    {"negative_coordinate", "a 5005 0 -1 10 10\n", 1, "Y wants a number from 0 to 65535, not '-1'"},
    {"plus_sign", "a 5005 +1 0 10 10\n", 1, "X wants a number"},
    {"zero_width", "a 5005 0 0 0 10\n", 1, "W wants a number from 1 to 65535, not '0'"},
    {"negative_height", "a 5005 0 0 10 -10\n", 1, "H wants a number from 1 to 65535, not '-10'"},
    {"coordinate_beyond_65535", "a 5005 65536 0 10 10\n", 1, "X wants a number from 0 to 65535"},
    {"size_beyond_65535", "a 5005 0 0 10 70000\n", 1, "H wants a number from 1 to 65535"},
    {"huge_number", "a 5005 0 0 10 99999999999999999999\n", 1, "H wants a number"},
    {"zeros_before_a_number_too_large", "a 5005 0 0 10 000065536\n", 1, "H wants a number"},
    {"only_zeros_for_a_size", "a 5005 0 0 10 0000\n", 1, "H wants a number from 1"},
    {"port_zero", "a 0 0 0 10 10\n", 1, "PORT wants a number from 1 to 65535, not '0'"},
    {"port_beyond_65535", "a 65536 0 0 10 10\n", 1, "PORT wants a number"},
    {"port_by_name", "a domain 0 0 10 10\n", 1, "PORT wants a number"},
    {"fault_counted_after_comments_and_blanks",
     "# wall\n\na 5005 0 0 10 10\n\n# second\nb 5005 10 0 ten 10\n", 6, "W wants"},
    {"first_fault_in_file_order", "a 1 0 0 1\nb 1 x 0 1 1\n", 1, "not 5"},
    {"overlap_names_the_later_line_and_the_earlier_one",
     "# two\nleft 5005 0 0 100 100\n\nright 5006 99 99 10 10\n", 4,
     "the tile 10x10 at 99,99 overlaps the tile 100x100 at 0,0 of line 2"},
    {"tile_inside_another", "a 1 0 0 100 100\nb 1 1 0 10 10\nc 1 40 40 2 2\n", 2, "of line 1"},
    {"overlap_with_the_second_of_three", "a 1 0 0 10 10\nb 1 20 0 10 10\nc 1 25 5 1 100\n", 3,
     "overlaps the tile 10x10 at 20,0 of line 2"},
    {"same_rectangle_twice", "a 1 5 5 10 10\nb 2 5 5 10 10\n", 2, "overlaps"},
};

class bad_wall_file : public testing::TestWithParam<bad_row> {};

TEST_P(bad_wall_file, is_refused_with_its_line_and_reason) {
    wall_error error;
    auto tiles = parse_wall(GetParam().text, error);
    // The size is streamed only when the assertion fails, which is when there are tiles to count.
    ASSERT_FALSE(tiles) << "accepted, " << tiles->size() << " tiles";
    EXPECT_EQ(error.line, GetParam().line) << error.reason;
    EXPECT_NE(error.reason.find(GetParam().message), std::string::npos)
        << "expected '" << GetParam().message << "' in '" << error.reason << "'";
}

INSTANTIATE_TEST_SUITE_P(rows, bad_wall_file, testing::ValuesIn(bad_rows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(wall_message, names_the_file_and_the_line) {
    EXPECT_EQ(wall_message("screens.txt", {3, "X wants a number"}),
              "screens.txt:3: X wants a number");
    EXPECT_EQ(wall_message("screens.txt", {0, "no canvas lines"}), "screens.txt: no canvas lines");
}

TEST(wall_file_reading, reads_a_file_whole_and_says_why_it_cannot) {
    const std::string path = test_file("wall_read.txt");
    FILE *f = fopen(path.c_str(), "w");
    fputs("a 1 0 0 1 1\n", f);
    fclose(f);
    auto text = read_wall_file(path);
    // A failed read is compared as a placeholder text, so the test reports a mismatch instead of
    // dereferencing an empty result.
    EXPECT_EQ(text ? *text : "(nothing)", "a 1 0 0 1 1\n");

    auto missing = read_wall_file("/nonexistent/wall.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.failed().message,
              "cannot open /nonexistent/wall.txt: No such file or directory");
    // Opening a directory works and reading it fails, so this reaches the second kind of error,
    // after the one for a file that cannot be opened.
    auto folder = read_wall_file("/");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.failed().message, "cannot read /: Is a directory");
}

TEST(wall_file_reading, stops_past_the_largest_wall_file) {
    auto text = read_wall_file("/dev/zero");
    ASSERT_TRUE(text) << text.failed().message;
    EXPECT_GT(text->size(), max_wall_file);
    EXPECT_LT(text->size(), max_wall_file + 65536);
    wall_error parse_error;
    EXPECT_FALSE(parse_wall(*text, parse_error));
    EXPECT_EQ(parse_error.line, 0);
    EXPECT_NE(parse_error.reason.find("longer than"), std::string::npos) << parse_error.reason;
}

// The pixels are stored row by row, four bytes each without padding, so rgba holds width * height
// * 4 bytes.
struct rgba_image {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// The part of `picture` that `tile` shows, placed in the tile's own coordinates, as the sender
// takes it: the window's rows out of the picture.
struct tile_cut {
    rgba_image image;
    // Where the image's top left pixel lands in the tile; 0,0 unless the picture starts inside the
    // tile.
    long at_x = 0, at_y = 0;
};
tile_cut cut(const rgba_image &picture, long at_x, long at_y, const wall_tile &tile) {
    const tile_window w = window_on_tile(picture.width, picture.height, at_x, at_y, tile);
    tile_cut part;
    // With nothing to show, the result keeps its defaults: a 0x0 image without bytes. The row
    // pointer below must not be formed for such a window.
    if (w.empty()) return part;
    part.image.width = w.width, part.image.height = w.height;
    for (unsigned y = 0; y < w.height; ++y) {
        // Start of the window's row y inside the picture: skip whole picture rows, then the
        // columns to the left. The step is the picture's width, not the window's, and the cast
        // keeps the product in size_t.
        const uint8_t *from = &picture.rgba[(size_t(w.row + y) * picture.width + w.column) * 4];
        part.image.rgba.insert(part.image.rgba.end(), from, from + size_t(w.width) * 4);
    }
    part.at_x = w.at_x, part.at_y = w.at_y;
    return part;
}

// A picture whose every pixel tells where it is in the picture: red and green the column, blue
// and alpha the row (low byte, high byte).
rgba_image numbered(unsigned width, unsigned height) {
    rgba_image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            uint8_t *p = &image.rgba[(size_t(y) * width + x) * 4];
            // Two bytes for each coordinate keep positions distinct past 255: column 300 is stored
            // as 44 and 1, and 44 + 256 * 1 gives 300 again.
            p[0] = uint8_t(x), p[1] = uint8_t(x >> 8), p[2] = uint8_t(y), p[3] = uint8_t(y >> 8);
        }
    return image;
}

// A picture of the given size placed at at_x, at_y on the virtual canvas, and the tile that looks
// at it.
struct cut_row {
    const char *name;
    unsigned picture_width, picture_height;
    long at_x, at_y;
    wall_tile tile;
    // Worked out by hand: the part of the picture inside the tile, as columns and rows of the
    // picture, and where that part's top left pixel lands in the tile.
    unsigned first_column, columns, first_row, rows;
    long tile_x, tile_y;
};

void PrintTo(const cut_row &row, std::ostream *os) {
    *os << row.name;
}

// For the picture over the left edge, the picture starts at 15 and the tile at 20: columns 5 to 9
// are visible and land at tile column 0, while row 0 lands at 12 - 10 = 2. In the row beyond 16
// bits the picture runs from 65530 to 65539, so the sums must not wrap at 65536.
const cut_row cut_rows[] = {
    {"picture_covers_the_tile", 100, 80, 0, 0, {"", "", 20, 10, 30, 40, 0}, 20, 30, 10, 40, 0, 0},
    {"picture_inside_the_tile", 10, 8, 25, 15, {"", "", 20, 10, 30, 40, 0}, 0, 10, 0, 8, 5, 5},
    {"picture_over_the_left_edge", 10, 8, 15, 12, {"", "", 20, 10, 30, 40, 0}, 5, 5, 0, 8, 0, 2},
    {"picture_over_the_bottom_right_corner",
     10,
     10,
     45,
     45,
     {"", "", 20, 10, 30, 40, 0},
     0,
     5,
     0,
     5,
     25,
     35},
    {"picture_placed_at_negative_coordinates",
     50,
     50,
     -10,
     -20,
     {"", "", 0, 0, 30, 40, 0},
     10,
     30,
     20,
     30,
     0,
     0},
    {"tile_beyond_16_bits",
     10,
     10,
     65530,
     65530,
     {"", "", 65535, 65535, 100, 100, 0},
     5,
     5,
     5,
     5,
     0,
     0},
    {"one_pixel", 3, 3, 0, 0, {"", "", 2, 1, 1, 1, 0}, 2, 1, 1, 1, 0, 0},
};

class tile_cutting : public testing::TestWithParam<cut_row> {};

TEST_P(tile_cutting, gives_exactly_the_tiles_pixels_at_tile_coordinates) {
    const cut_row &row = GetParam();
    rgba_image picture = numbered(row.picture_width, row.picture_height);
    tile_cut part = cut(picture, row.at_x, row.at_y, row.tile);
    ASSERT_EQ(part.image.width, row.columns);
    ASSERT_EQ(part.image.height, row.rows);
    // The sizes are asserted first, since the loop computes its offsets from the expected width
    // and height.
    ASSERT_EQ(part.image.rgba.size(), size_t(row.columns) * row.rows * 4);
    EXPECT_EQ(part.at_x, row.tile_x);
    EXPECT_EQ(part.at_y, row.tile_y);
    size_t wrong = 0;
    std::string first;
    for (unsigned y = 0; y < row.rows; ++y)
        for (unsigned x = 0; x < row.columns; ++x) {
            const uint8_t *p = &part.image.rgba[(size_t(y) * row.columns + x) * 4];
            // The column and row that numbered must have written into this pixel if it was taken
            // from the right place.
            const unsigned column = row.first_column + x, picture_row = row.first_row + y;
            if (p[0] + 256u * p[1] != column || p[2] + 256u * p[3] != picture_row) {
                if (wrong++ == 0)
                    first = std::to_string(x) + "," + std::to_string(y) + " holds picture pixel " +
                            std::to_string(p[0] + 256u * p[1]) + "," +
                            std::to_string(p[2] + 256u * p[3]);
            }
        }
    EXPECT_EQ(wrong, 0u) << "first wrong: " << first;
}

INSTANTIATE_TEST_SUITE_P(rows, tile_cutting, testing::ValuesIn(cut_rows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(tile_cutting, a_picture_wholly_in_a_bezel_or_beside_the_tile_gives_nothing) {
    rgba_image picture = numbered(10, 10);
    const wall_tile tile{"", "", 100, 100, 50, 50, 0};
    // The 10x10 picture ends exactly where the tile begins (90 + 10 = 100) or begins exactly where
    // it ends (100 + 50 = 150), in each direction, and once lies far away. Touching is not
    // overlapping.
    for (auto [x, y] : {std::pair{90L, 100L}, {100L, 90L}, {150L, 100L}, {100L, 150L}, {0L, 0L}}) {
        tile_cut part = cut(picture, x, y, tile);
        EXPECT_EQ(part.image.width * part.image.height, 0u) << "picture at " << x << "," << y;
        EXPECT_TRUE(part.image.rgba.empty()) << "picture at " << x << "," << y;
    }
}

TEST(tile_cutting, every_pixel_of_a_2x2_wall_with_bezels_lands_once_or_in_a_bezel) {
    // Four 30x20 screens with 4-pixel bezels: columns 30..33 and rows 20..23 are shown nowhere.
    const std::vector<wall_tile> tiles = {{"", "", 0, 0, 30, 20, 0},
                                          {"", "", 34, 0, 30, 20, 0},
                                          {"", "", 0, 24, 30, 20, 0},
                                          {"", "", 34, 24, 30, 20, 0}};
    rgba_image picture = numbered(64, 44);
    // One counter for each pixel of the 64x44 picture, the full extent of the wall (34 + 30 by 24
    // + 20).
    std::vector<int> shown(64 * 44, 0);
    for (const wall_tile &tile : tiles) {
        tile_cut part = cut(picture, 0, 0, tile);
        ASSERT_EQ(part.image.width, 30u);
        ASSERT_EQ(part.image.height, 20u);
        for (size_t i = 0; i < part.image.rgba.size(); i += 4) {
            const uint8_t *p = &part.image.rgba[i];
            // Each pixel tells its own place in the picture, so the counter is found without using
            // the tile's offsets. A window taken from the wrong place would leave some counters at
            // 0 and raise others.
            ++shown[(p[2] + 256u * p[3]) * 64 + p[0] + 256u * p[1]];
        }
    }
    for (unsigned y = 0; y < 44; ++y)
        for (unsigned x = 0; x < 64; ++x) {
            const bool bezel = (x >= 30 && x < 34) || (y >= 20 && y < 24);
            // Exactly one showing outside the bezels rules out both gaps and doubles at the tile
            // edges.
            EXPECT_EQ(shown[y * 64 + x], bezel ? 0 : 1) << "picture pixel " << x << "," << y;
        }
}

// Pairs are canvas and index. With equal counts the fractions tie, at 1/4 and at 3/4, and the
// lower canvas number goes first.
TEST(interleaving, alternates_canvases_of_equal_counts) {
    const std::vector<std::pair<size_t, size_t>> expected = {{0, 0}, {1, 0}, {2, 0},
                                                             {0, 1}, {1, 1}, {2, 1}};
    EXPECT_EQ(interleaved_order({2, 2, 2}), expected);
}

TEST(interleaving, spreads_a_smaller_canvas_over_the_whole_sequence) {
    // Fractions: canvas 0 at 1/8, 3/8, 5/8, 7/8; canvas 1 at 1/2.
    const std::vector<std::pair<size_t, size_t>> expected = {
        {0, 0}, {0, 1}, {1, 0}, {0, 2}, {0, 3}};
    // The single item of canvas 1 falls between 3/8 and 5/8, so it comes third and not at either
    // end.
    EXPECT_EQ(interleaved_order({4, 1}), expected);
}

TEST(interleaving, keeps_each_canvas_in_order_and_leaves_out_empty_ones) {
    auto order = interleaved_order({0, 7, 3, 0, 12});
    ASSERT_EQ(order.size(), 22u);
    // The index expected next for each canvas. It advances with each pair, so a skipped, repeated
    // or swapped index is reported.
    std::vector<size_t> next(5, 0);
    for (auto [canvas, i] : order) {
        EXPECT_NE(canvas, 0u);
        EXPECT_NE(canvas, 3u);
        EXPECT_EQ(i, next[canvas]++) << "canvas " << canvas;
    }
    // Together with the total of 7 + 3 + 12 = 22, these counts show that each canvas was given its
    // full number.
    EXPECT_EQ(next[1], 7u);
    EXPECT_EQ(next[2], 3u);
    EXPECT_EQ(next[4], 12u);
    EXPECT_TRUE(interleaved_order({}).empty());
}

} // namespace
