// fbcanvas-send --wall end to end: loopback sockets stand in for the canvases of a wall.
#include "capture_socket.h"
#include "datagram.h"
#include "run_process.h"
#include "test_files.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <stb_image_write.h>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

// The defaulted comparison covers alpha too, so an expected colour must carry alpha 255 to equal
// an opaque pixel.
struct rgba {
    uint8_t red, green, blue, alpha;
    bool operator==(const rgba &) const = default;
};

// The channels are widened to int because a stream would print a uint8_t as a character.
// GoogleTest finds this operator through the type's namespace and uses it when an assertion on
// colours fails.
std::ostream &operator<<(std::ostream &os, const rgba &p) {
    return os << "(" << int(p.red) << "," << int(p.green) << "," << int(p.blue) << ","
              << int(p.alpha) << ")";
}

using painting = std::map<std::pair<unsigned, unsigned>, rgba>;

// Every record of every datagram a canvas received, by position.
painting painted(const capture_socket &canvas) {
    // A later record for the same position overwrites an earlier one, so the map ends as the
    // canvas would look after the last datagram. Tests that need the order or the number of
    // records read the datagrams themselves instead.
    painting pixels;
    for (const bytes &d : canvas.datagrams()) {
        EXPECT_LE(d.size(), 1152u);
        // The first byte is the type, and it indexes record_sizes below, so a type above 5 is
        // reported and skipped before the lookup.
        if (d.size() < 2 || d[0] > 5) {
            ADD_FAILURE() << "a datagram of " << d.size() << " bytes, type " << int(d[0]);
            continue;
        }
        const size_t size = record_sizes[d[0]];
        // Records start after a two-byte header and must fill the rest exactly. A type-4 datagram
        // of 1150 bytes, for example, holds (1150 - 2) / 4 = 287 records.
        EXPECT_EQ((d.size() - 2) % size, 0u);
        // The bound keeps decode_record within the datagram even when the check above has failed:
        // a cut-off last record is left out.
        for (size_t o = 2; o + size <= d.size(); o += size) {
            decoded_pixel p = decode_record(d[0], d.data() + o);
            pixels[{p.x, p.y}] = {p.red, p.green, p.blue, p.alpha};
        }
    }
    return pixels;
}

// Suits text only: fputs stops at the first zero byte. Tests whose clips contain zero bytes call
// this with an empty text to get the path, then write the file again in binary.
std::string temp_file(const std::string &name, const std::string &text) {
    const std::string path = test_file(name);
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    return path;
}

// A PNG of w x h whose pixel x, y is colour(x, y).
std::string temp_png(const std::string &name, int w, int h,
                     const std::function<rgba(int, int)> &colour) {
    // Four bytes a pixel, rows from the top without padding, which is why the row stride given to
    // stbi_write_png is w * 4.
    bytes data(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            rgba c = colour(x, y);
            uint8_t *p = &data[size_t(y * w + x) * 4];
            p[0] = c.red, p[1] = c.green, p[2] = c.blue, p[3] = c.alpha;
        }
    const std::string path = test_file(name);
    EXPECT_TRUE(stbi_write_png(path.c_str(), w, h, 4, data.data(), w * 4));
    return path;
}

// Takes the arguments without the program's name, which is put in front here. The vector is a
// copy, so the caller's own list stays as it was.
process_outcome send(std::vector<std::string> args) {
    args.insert(args.begin(), FBCANVAS_SEND);
    process_outcome o = run_process(args);
    std::this_thread::sleep_for(100ms); // the last datagrams reach the readers
    return o;
}

// A screen's place and size on the virtual canvas that the whole wall shares. The records a canvas
// receives count from its tile's own corner instead, so tests add x and y to get back to the
// picture.
struct tile {
    unsigned x, y, width, height;
};

std::string wall_line(const capture_socket &canvas, const tile &t) {
    return "127.0.0.1 " + canvas.port() + " " + std::to_string(t.x) + " " + std::to_string(t.y) +
           " " + std::to_string(t.width) + " " + std::to_string(t.height) + "\n";
}

TEST(wall, a_2x2_wall_with_bezels_gets_exactly_its_tiles_at_tile_coordinates) {
    // Four 30x20 screens with bezels of 4 pixels; the picture starts at 2,3 and reaches one row
    // past the bottom screens. Every tenth column of the picture is fully transparent.
    const tile tiles[4] = {{0, 0, 30, 20}, {34, 0, 30, 20}, {0, 24, 30, 20}, {34, 24, 30, 20}};
    // The picture covers columns 2 to 63 and rows 3 to 44, while the bottom screens end at row 43.
    // It therefore leaves a margin at the top left, crosses both bezels and loses its last row.
    const int at_x = 2, at_y = 3, w = 62, h = 42;
    // Red grows with x and green with y, neither wrapping within 62x42 (at most 244 and 246), so
    // no two picture pixels share a colour and a tile shifted by one pixel is noticed.
    auto colour = [](int x, int y) {
        return rgba{uint8_t(x * 4), uint8_t(y * 6), uint8_t(x * 7 + y * 3),
                    uint8_t(x % 10 == 5 ? 0 : 255)};
    };
    const std::string png = temp_png("2x2.png", w, h, colour);
    capture_socket canvases[4];
    std::string text = "# a 2x2 wall with bezels of 4 pixels\n";
    for (int i = 0; i < 4; ++i)
        text += wall_line(canvases[i], tiles[i]);
    const std::string file = temp_file("2x2.txt", text);

    process_outcome o = send({"--wall", file, "--at", "2,3", "--quiet", png});
    ASSERT_EQ(o.status, 0) << o.err;
    // With --quiet a successful run prints nothing at all, not even the summary.
    EXPECT_EQ(o.err, "");
    for (int i = 0; i < 4; ++i) {
        canvases[i].stop();
        painting pixels = painted(canvases[i]);
        size_t expected = 0, wrong = 0;
        std::string first_wrong;
        for (unsigned ty = 0; ty < tiles[i].height; ++ty)
            for (unsigned tx = 0; tx < tiles[i].width; ++tx) {
                // From tile to picture coordinates: pixel 0,0 of the last tile is 34,24 on the
                // wall and 32,21 in the picture. The casts to int matter, since pixel 0,0 of the
                // first tile gives -2,-3, which unsigned arithmetic would turn into huge values.
                const int px = int(tiles[i].x + tx) - at_x, py = int(tiles[i].y + ty) - at_y;
                // The bounds come first, so colour is asked only about positions inside the
                // picture; its alpha of 0 then marks the transparent columns as not shown.
                const bool shown = px >= 0 && py >= 0 && px < w && py < h && colour(px, py).alpha;
                auto it = pixels.find({tx, ty});
                expected += shown;
                // A shown pixel is wrong when it is absent or has another colour. One that is not
                // shown is wrong when any record arrived for it, because transparent pixels must
                // not be sent.
                if (shown ? it == pixels.end() || it->second != colour(px, py)
                          : it != pixels.end()) {
                    if (wrong++ == 0)
                        first_wrong =
                            std::to_string(tx) + "," + std::to_string(ty) +
                            (shown ? " should show the picture's " : " should be empty ") +
                            std::to_string(px) + "," + std::to_string(py);
                }
            }
        EXPECT_EQ(wrong, 0u) << "canvas " << i << ": first wrong pixel " << first_wrong;
        // The loop above looks only inside the tile, so the count is what exposes records beyond
        // it. The first canvas should get 28 columns less 3 transparent ones, times 17 rows: 425
        // pixels.
        EXPECT_EQ(pixels.size(), expected) << "canvas " << i << " got pixels outside its tile";
    }
}

TEST(wall, each_tile_takes_its_own_cheapest_type_in_full_datagrams_and_the_summary_counts_them) {
    // Left half: only exact 3-3-2 colours; right half: full colours. 40x30 each, 1200 pixels.
    auto colour = [](int x, int y) {
        // Red and green use only their top three bits and blue its top two, so type 4 loses
        // nothing here.
        if (x < 40)
            return rgba{uint8_t((x % 8) << 5), uint8_t((y % 8) << 5), uint8_t(((x + y) % 4) << 6),
                        255};
        // Blue 77 has low bits that two bits of blue cannot hold, so no pixel of this half is
        // exact in 3-3-2 and the tile needs type 2.
        return rgba{uint8_t(x * 6 + 1), uint8_t(y * 3 + 1), 77, 255};
    };
    const std::string png = temp_png("types.png", 80, 30, colour);
    capture_socket left, right;
    const std::string file =
        temp_file("types.txt", wall_line(left, {0, 0, 40, 30}) + wall_line(right, {40, 0, 40, 30}));

    process_outcome o = send({"--wall", file, png});
    ASSERT_EQ(o.status, 0) << o.err;
    left.stop(), right.stop();
    // 1200 type-4 pixels: four datagrams of 287 records and one of 52; 1200 type-2 pixels: six
    // of 191 and one of 54.
    const std::pair<const capture_socket *, std::vector<size_t>> expected[] = {
        {&left, {1150, 1150, 1150, 1150, 210}},
        {&right, {1148, 1148, 1148, 1148, 1148, 1148, 326}}};
    // The sizes are two header bytes plus the records, at 4 bytes each for type 4 and 6 for type
    // 2: 2 + 287 * 4 = 1150 and 2 + 52 * 4 = 210, then 2 + 191 * 6 = 1148 and 2 + 54 * 6 = 326.
    for (auto &[canvas, sizes] : expected) {
        const int type = canvas == &left ? 4 : 2;
        // An assertion rather than an expectation, because the loop below indexes the datagrams by
        // the expected count.
        ASSERT_EQ(canvas->datagrams().size(), sizes.size()) << "type " << type;
        for (size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(int(canvas->datagrams()[i][0]), type) << "datagram " << i;
            EXPECT_EQ(canvas->datagrams()[i].size(), sizes[i]) << "datagram " << i;
        }
        painting pixels = painted(*canvas);
        ASSERT_EQ(pixels.size(), 1200u);
        // The right tile's records start again at column 0, so 40 is added to find the pixel of
        // the picture they came from.
        for (auto &[xy, p] : pixels)
            ASSERT_EQ(p, colour(int(xy.first) + (type == 2 ? 40 : 0), int(xy.second)))
                << "at " << xy.first << "," << xy.second << " of the type-" << type << " tile";
    }
    // The byte counts include the headers: 4 * 1150 + 210 = 4810 here and 6 * 1148 + 326 = 7214
    // for the other tile, which makes the total of 12024.
    EXPECT_NE(o.err.find("127.0.0.1 port " + left.port() +
                         ", tile 40x30 at 0,0: 1200 pixels in 5 datagrams (4810 bytes), type 4\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("127.0.0.1 port " + right.port() +
                         ", tile 40x30 at 40,0: 1200 pixels in 7 datagrams (7214 bytes), type 2\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("total of 2 canvases: 2400 pixels in 12 datagrams (12024 bytes)"),
              std::string::npos)
        << o.err;
    // One line for each canvas and one for the total, so any further line of output fails the
    // test.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 3) << o.err;
}

TEST(wall, a_tile_far_out_on_the_virtual_canvas_still_takes_packed_types) {
    // Past 4095 on the virtual canvas, but at 0..9 on its own screen: 12-bit coordinates do.
    capture_socket canvas;
    // The tile covers columns 5000 to 5009 and rows 7000 to 7009. The 15x15 fill starts five
    // pixels before it in both directions, so the picture's pixels 5 to 14 land on 0 to 9 of the
    // screen.
    const std::string file = temp_file("far.txt", wall_line(canvas, {5000, 7000, 10, 10}));
    process_outcome o =
        send({"--wall", file, "--at", "4995,6995", "--quiet", "--fill", "15x15:102030"});
    ASSERT_EQ(o.status, 0) << o.err;
    canvas.stop();
    // 100 records of 6 bytes and the header make 602 bytes, which fit in one datagram.
    ASSERT_EQ(canvas.datagrams().size(), 1u);
    EXPECT_EQ(canvas.datagrams()[0][0], 2);
    painting pixels = painted(canvas);
    // The count has to be taken before the loop, whose operator[] would insert an entry for each
    // missing pixel. Such an entry is all zeros and fails the colour comparison.
    EXPECT_EQ(pixels.size(), 100u);
    for (unsigned y = 0; y < 10; ++y)
        for (unsigned x = 0; x < 10; ++x)
            EXPECT_EQ((pixels[{x, y}]), (rgba{0x10, 0x20, 0x30, 255})) << x << "," << y;
}

TEST(wall, the_tiles_datagrams_are_interleaved_across_the_whole_picture) {
    // Two tiles sent to one socket, so that it sees the order in which they were sent: the left
    // tile red in 128 full datagrams, the right tile green in 64 (its lower half is
    // transparent). Each tile's datagrams go in batches of 32 (a wall's pacer holds no more),
    // and the batches of the two tiles are interleaved.
    auto colour = [](int x, int y) {
        // Both colours are exact in 3-3-2, so the tiles go out as type 4. A row of 287 pixels then
        // fills exactly one datagram, which makes the number of opaque rows the number of
        // datagrams: 128 and 64.
        if (x < 287) return rgba{0xE0, 0, 0, 255};
        return rgba{0, 0xE0, 0, uint8_t(y < 64 ? 255 : 0)};
    };
    const std::string png = temp_png("interleave.png", 574, 128, colour);
    capture_socket canvas;
    const std::string file = temp_file("interleave.txt", wall_line(canvas, {0, 0, 287, 128}) +
                                                             wall_line(canvas, {287, 0, 287, 128}));
    process_outcome o = send({"--wall", file, "--quiet", png});
    ASSERT_EQ(o.status, 0) << o.err;
    canvas.stop();
    std::string order;
    // Byte 5 is the colour of the first record, after two header bytes and three of packed
    // coordinates. In 3-3-2 the red is 0xE0 and the green 0x1C, so this one byte tells the tiles
    // apart.
    for (const bytes &d : canvas.datagrams())
        order += d.size() > 5 && d[5] == 0xE0 ? 'L' : 'R';
    ASSERT_EQ(order.size(), 192u);
    // Left batches at 1/8, 3/8, 5/8 and 7/8 of the picture's sending, right ones at 1/4, 3/4.
    std::string batches;
    // 192 datagrams give six batches of 32. Each batch is named after its first datagram, and the
    // comparison then demands that the other 31 come from the same tile.
    for (size_t at = 0; at < order.size(); at += 32) {
        batches += order[at];
        EXPECT_EQ(order.substr(at, 32), std::string(32, order[at])) << "a batch mixes tiles";
    }
    // A batch stands at the middle of its share of its tile: the left tile's four at 1/8, 3/8, 5/8
    // and 7/8, the right tile's two at 1/4 and 3/4. Sorted together they read L R L L R L; one
    // tile after the other would read LLLLRR.
    EXPECT_EQ(batches, "LRLLRL") << order;
}

TEST(wall, rate_paces_each_canvas_on_its_own) {
    // Two tiles of 150 full type-4 datagrams each at 150 a second. The pacer admits at most
    // 32 + 150 T datagrams in any T seconds, so each canvas takes at least 0.79 s; the wall
    // takes about as long as one canvas, where a rate shared between the two would take 1.79 s.
    capture_socket left, right;
    const std::string file = temp_file("rate.txt", wall_line(left, {0, 0, 287, 150}) +
                                                       wall_line(right, {287, 0, 287, 150}));
    // The fill is exact in 3-3-2, so each row of 287 pixels is one full type-4 datagram and each
    // tile takes 150 of them.
    process_outcome o =
        send({"--wall", file, "--rate", "150", "--quiet", "--fill", "574x150:e0e0c0"});
    ASSERT_EQ(o.status, 0) << o.err;
    left.stop(), right.stop();
    auto seconds = [](auto from, auto to) {
        return std::chrono::duration<double>(to - from).count();
    };
    for (const capture_socket *canvas : {&left, &right}) {
        // Also guards front() and back() below, which need at least one arrival.
        ASSERT_EQ(canvas->datagrams().size(), 150u);
        // The least time is (150 - 32) / 150 = 0.79 s; the limit sits a little below it to allow
        // for jitter in the arrival times.
        EXPECT_GT(seconds(canvas->arrivals().front(), canvas->arrivals().back()), 0.75)
            << "a canvas was sent faster than --rate";
    }
    // From the first arrival on either canvas to the last on either, so tiles sent one after the
    // other would show up as a longer time.
    const double wall = seconds(std::min(left.arrivals().front(), right.arrivals().front()),
                                std::max(left.arrivals().back(), right.arrivals().back()));
    // The limit lies between the 0.79 s of separate rates and the (300 - 32) / 150 = 1.79 s of a
    // shared one.
    EXPECT_LT(wall, 1.5) << "the wall took as long as if the rate were shared out";
}

TEST(wall, a_canvas_that_refuses_is_named_and_the_others_go_on) {
    // Nobody listens there: the kernel answers with ICMP port unreachable.
    const std::string closed = std::to_string(free_port(SOCK_DGRAM));

    capture_socket open;
    const std::string file =
        temp_file("refused.txt", "# one canvas is off\n127.0.0.1 " + closed + " 0 0 100 100\n" +
                                     wall_line(open, {100, 0, 100, 100}));
    process_outcome o = send({"--wall", file, "--rate", "5000", "--fill", "200x100:102030"});
    // One refusing canvas makes the whole run fail with status 1, although the other tile is
    // delivered in full, as the end of this test checks.
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(file + ":2: 127.0.0.1 port " + closed +
                         " refused the datagrams: is fbcanvas running there? The other canvases "
                         "go on."),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("port " + closed + ", tile 100x100 at 0,0: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(", refused\n"), std::string::npos) << o.err;
    open.stop();
    painting pixels = painted(open);
    EXPECT_EQ(pixels.size(), 10000u);
    for (auto &[xy, p] : pixels)
        ASSERT_EQ(p, (rgba{0x10, 0x20, 0x30, 255})) << xy.first << "," << xy.second;
}

TEST(wall, a_clip_sends_each_tile_only_what_changed_on_it_and_ends_exact_on_every_tile) {
    // Ten frames of 64x40: a gradient with a white 6x6 square that moves 5 pixels a frame from
    // the left tile across the bezel (columns 30 to 33) into the right one.
    constexpr unsigned w = 64, h = 40, frames = 10;
    auto colour = [](unsigned frame, unsigned x, unsigned y) {
        // In frame f the square covers columns 5f to 5f + 5 of rows 10 to 15: 0 to 5 in the first
        // frame, 25 to 30 in frame 5 as it enters the bezel, and 45 to 50 in the last.
        const bool square = x >= 5 * frame && x < 5 * frame + 6 && y >= 10 && y < 16;
        return square ? rgba{255, 255, 255, 255} : rgba{uint8_t(x * 4), uint8_t(y * 6), 100, 255};
    };
    std::string video;
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                rgba c = colour(f, x, y);
                // A raw clip has no header: three bytes a pixel, row after row, frame after frame.
                // Its frame size must therefore be given with --video.
                video += {char(c.red), char(c.green), char(c.blue)};
            }
    // Column 0 has red 0, and temp_file would stop at that zero byte, so it only supplies the path
    // here and the clip is written by fwrite.
    const std::string clip = temp_file("clip.rgb", "");
    FILE *f = fopen(clip.c_str(), "wb");
    fwrite(video.data(), 1, video.size(), f);
    fclose(f);

    const tile tiles[2] = {{0, 0, 30, 40}, {34, 0, 30, 40}};
    capture_socket canvases[2];
    const std::string file =
        temp_file("clip.txt", wall_line(canvases[0], tiles[0]) + wall_line(canvases[1], tiles[1]));
    // With --refresh 0 no tile is sent whole again after the first frame. A periodic refresh would
    // push the number of records over the limit computed below.
    process_outcome o = send({"--wall", file, "--video", "64x40", "--fps", "50", "--refresh", "0",
                              "--rate", "20000", clip});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("total of 2 canvases: "), std::string::npos) << o.err;
    // How many frames are skipped depends on the machine's timing, so only the form of the line is
    // checked.
    EXPECT_TRUE(std::regex_search(o.err, std::regex("\\d+ frames? shown, \\d+ skipped"))) << o.err;

    for (int i = 0; i < 2; ++i) {
        canvases[i].stop();
        // Records a delta-sending tile needs at most: its whole first frame, then per frame the
        // pixels of the tile that differ from the frame before (fewer when frames are skipped).
        size_t most = size_t(tiles[i].width) * tiles[i].height;
        // While the square stays inside a tile, a step changes 60 pixels: five columns of six rows
        // turn white and five turn back into the gradient. Parts that fall into the bezel are
        // counted for neither tile.
        for (unsigned frame = 1; frame < frames; ++frame)
            for (unsigned y = 0; y < tiles[i].height; ++y)
                for (unsigned x = 0; x < tiles[i].width; ++x)
                    most +=
                        colour(frame, tiles[i].x + x, y) != colour(frame - 1, tiles[i].x + x, y);
        size_t records = 0;
        for (const bytes &d : canvases[i].datagrams())
            records += (d.size() - 2) / record_sizes[d[0]];
        EXPECT_LE(records, most) << "canvas " << i << " was sent more than what changed";
        // More than one whole tile proves that something followed the first frame. Both tiles must
        // change: the square starts on the left one and ends on the right one.
        EXPECT_GT(records, size_t(tiles[i].width) * tiles[i].height) << "canvas " << i;

        painting pixels = painted(canvases[i]);
        EXPECT_EQ(pixels.size(), size_t(tiles[i].width) * tiles[i].height)
            << "canvas " << i << " got pixels outside its tile";
        size_t wrong = 0;
        std::string first_wrong;
        for (unsigned y = 0; y < tiles[i].height; ++y)
            for (unsigned x = 0; x < tiles[i].width; ++x) {
                auto it = pixels.find({x, y});
                // The last frame has its square at columns 11 to 16 of the right tile. The left
                // tile must be all gradient again, so this also proves that the square was erased
                // behind itself.
                const rgba e = colour(frames - 1, tiles[i].x + x, y);
                if (it == pixels.end() || it->second != e)
                    if (wrong++ == 0) first_wrong = std::to_string(x) + "," + std::to_string(y);
            }
        EXPECT_EQ(wrong, 0u) << "canvas " << i << " does not end on the last frame; first wrong at "
                             << first_wrong;
    }
}

TEST(wall, every_tile_is_sent_whole_at_each_refresh_and_otherwise_only_what_changed) {
    // 20 identical frames at 20 a second, refreshed every 0.25 s: the first frame and those due
    // at 0.25, 0.5 and 0.75 s go whole to each tile, the others send nothing.
    const std::string clip = temp_file("refresh.rgb", std::string(100 * 50 * 3 * 20, 'A'));
    // Columns 50 to 59 of the clip lie in the bezel between these tiles and belong to neither.
    capture_socket canvases[2];
    const std::string file = temp_file("refresh.txt", wall_line(canvases[0], {0, 0, 50, 50}) +
                                                          wall_line(canvases[1], {60, 0, 40, 50}));
    process_outcome o = send(
        {"--wall", file, "--video", "100x50", "--fps", "20", "--refresh", "0.25", "--quiet", clip});
    ASSERT_EQ(o.status, 0) << o.err;
    const size_t tile_pixels[2] = {50 * 50, 40 * 50};
    for (int i = 0; i < 2; ++i) {
        canvases[i].stop();
        size_t records = 0;
        for (const bytes &d : canvases[i].datagrams())
            records += (d.size() - 2) / record_sizes[d[0]];
        // Four whole sendings are 10000 records for the first tile and 8000 for the second. The
        // last frame is due at 0.95 s, before a further refresh at 1 s. The exact count also fails
        // if an unchanged frame sends anything.
        EXPECT_EQ(records, 4 * tile_pixels[i]) << "canvas " << i;
    }
}

TEST(wall, a_frame_skipped_is_skipped_on_every_tile_and_the_last_one_is_shown_on_all) {
    // 60 frames at 100 a second, each one colour all over: 27 datagrams a tile per frame. At
    // 1000 datagrams a second for each canvas a frame takes 27 ms, so most frames are skipped.
    constexpr unsigned w = 100, h = 100, frames = 60;
    auto colour = [](unsigned frame) {
        // Red rises by 4 a frame up to 236 without wrapping, so each frame has a colour of its own
        // and can be recognised from it. Blue 7 is not exact in 3-3-2, which keeps the datagrams
        // at type 2.
        return rgba{uint8_t(frame * 4), uint8_t(255 - frame * 4), 7, 255};
    };
    std::string video;
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned i = 0; i < w * h; ++i) {
            rgba c = colour(f);
            video += {char(c.red), char(c.green), char(c.blue)};
        }
    const std::string clip = temp_file("skipping.rgb", "");
    FILE *f = fopen(clip.c_str(), "wb");
    fwrite(video.data(), 1, video.size(), f);
    fclose(f);

    capture_socket canvases[2];
    const std::string file =
        temp_file("skipping.txt", wall_line(canvases[0], {0, 0, 50, 100}) +
                                      wall_line(canvases[1], {50, 0, 50, 100}));
    process_outcome o = send({"--wall", file, "--video", "100x100", "--fps", "100", "--rate",
                              "1000", "--refresh", "0", clip});
    ASSERT_EQ(o.status, 0) << o.err;

    // The frames each canvas was shown, in order, by their colours.
    std::vector<unsigned> shown[2];
    for (int i = 0; i < 2; ++i) {
        canvases[i].stop();
        for (const bytes &d : canvases[i].datagrams()) {
            ASSERT_EQ(d[0], 2) << "canvas " << i;
            // In type 2, bytes 5 to 7 are the first record's red, green and blue. Red divided by 4
            // gives the frame back: 68 is frame 17. The next line compares all three channels to
            // confirm it.
            unsigned frame = d[5] / 4u;
            ASSERT_EQ((rgba{d[5], d[6], d[7], 255}), colour(frame)) << "canvas " << i;
            // The many datagrams of one frame become one entry. A frame that came back after
            // another one would be listed twice and upset the comparison with the summary.
            if (shown[i].empty() || shown[i].back() != frame) shown[i].push_back(frame);
        }
        ASSERT_FALSE(shown[i].empty()) << "canvas " << i;
        EXPECT_EQ(shown[i].back(), frames - 1) << "canvas " << i << " missed the last frame";
    }
    // The lists must match frame by frame, so a skip decided separately for each tile would fail
    // here even if both ended on the last frame.
    EXPECT_EQ(shown[0], shown[1]) << "the canvases were shown different frames";
    EXPECT_LT(shown[0].size(), frames) << "no frame was skipped: the test shows nothing";
    // The summary counts frames of the wall, not of each canvas: if 22 were shown it must say "22
    // frames shown, 38 skipped".
    const std::string summary = std::to_string(shown[0].size()) + " frames shown, " +
                                std::to_string(frames - shown[0].size()) + " skipped";
    EXPECT_NE(o.err.find(summary), std::string::npos)
        << "expected '" << summary << "' in " << o.err;
}

// One row of picture_option. The arguments are used unchanged for the single canvas and for the
// wall, so they must not name a destination.
struct same_row {
    const char *name;
    std::vector<std::string> args; // the picture follows them
    bool clip = false;             // a raw clip of five 30x20 frames, not a PNG
};

// GoogleTest calls this to describe the parameter; without it a failure would show the row as raw
// bytes.
void PrintTo(const same_row &row, std::ostream *os) {
    *os << row.name;
}

class picture_option : public testing::TestWithParam<same_row> {};

// Whatever a picture option does on one canvas as large as the wall, each screen of the wall
// shows its part of: the wall's tiles end as one canvas at 0,0 ends inside them (for a clip, on
// its last frame).
TEST_P(picture_option, works_on_the_virtual_canvas_as_on_one_canvas) {
    // Only red depends on the frame, and no channel wraps within 30x20 and five frames (at most
    // 239, 233 and 240). A clip that stopped on an earlier frame would differ from the last one in
    // red.
    auto colour = [](int frame, int x, int y) {
        return rgba{uint8_t(x * 8 + 3 + frame), uint8_t(y * 12 + 5), uint8_t((x + y) * 5), 255};
    };
    std::string picture;
    if (GetParam().clip) {
        std::string video;
        for (int f = 0; f < 5; ++f)
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 30; ++x) {
                    rgba c = colour(f, x, y);
                    video += {char(c.red), char(c.green), char(c.blue)};
                }
        picture = temp_file(std::string(GetParam().name) + ".rgb", "");
        FILE *f = fopen(picture.c_str(), "wb");
        fwrite(video.data(), 1, video.size(), f);
        fclose(f);
    } else {
        picture = temp_png(std::string(GetParam().name) + ".png", 30, 20,
                           [&](int x, int y) { return colour(0, x, y); });
    }
    std::vector<std::string> args = GetParam().args;
    args.push_back(picture);

    // This run on a single canvas is the reference: no picture is computed by the test itself, so
    // scaling and dithering need no second implementation here.
    capture_socket whole;
    std::vector<std::string> one = {"--host", "127.0.0.1", "--port", whole.port(), "--quiet"};
    one.insert(one.end(), args.begin(), args.end());
    process_outcome o = send(one);
    ASSERT_EQ(o.status, 0) << o.err;
    whole.stop();
    const painting expected = painted(whole);
    ASSERT_FALSE(expected.empty());

    // The tiles reach to column 74 and row 39, the 75x40 that the larger --fit rows ask for.
    // Columns 31 to 34 are the bezel.
    const tile tiles[2] = {{0, 0, 31, 40}, {35, 0, 40, 40}};
    capture_socket canvases[2];
    const std::string file =
        temp_file(std::string(GetParam().name) + ".txt",
                  wall_line(canvases[0], tiles[0]) + wall_line(canvases[1], tiles[1]));
    std::vector<std::string> wall = {"--wall", file, "--quiet"};
    wall.insert(wall.end(), args.begin(), args.end());
    o = send(wall);
    ASSERT_EQ(o.status, 0) << o.err;
    for (int i = 0; i < 2; ++i) {
        canvases[i].stop();
        painting got = painted(canvases[i]);
        // The reference cut out for this tile and moved to its corner: pixel 40,5 of the single
        // canvas is wanted at 5,5 on the right tile, while 32,5 lies in the bezel and is wanted
        // nowhere.
        painting want;
        for (auto &[xy, p] : expected)
            if (xy.first >= tiles[i].x && xy.first < tiles[i].x + tiles[i].width &&
                xy.second >= tiles[i].y && xy.second < tiles[i].y + tiles[i].height)
                want[{xy.first - tiles[i].x, xy.second - tiles[i].y}] = p;
        // The loop below visits only wanted pixels, so surplus ones are noticed by this count
        // alone.
        EXPECT_EQ(got.size(), want.size()) << "canvas " << i;
        size_t wrong = 0;
        for (auto &[xy, p] : want) {
            auto it = got.find(xy);
            // Only a mismatch reaches the increment, so wrong counts every bad pixel while just
            // the first is described.
            if ((it == got.end() || it->second != p) && wrong++ == 0)
                ADD_FAILURE() << "canvas " << i << " at " << xy.first << "," << xy.second
                              << ": expected " << p << ", got "
                              << (it == got.end() ? std::string("nothing") : "a different colour");
        }
        EXPECT_EQ(wrong, 0u) << "canvas " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    rows, picture_option,
    testing::Values(
        same_row{"at", {"--at", "7,3"}}, same_row{"fit", {"--fit", "75x40"}},
        same_row{"fit_at", {"--fit", "60x60", "--at", "5,0"}},
        same_row{"dither", {"--fit", "75x40", "--type", "4", "--dither"}},
        same_row{"forced_type", {"--type", "5"}},
        same_row{"clip_fit_dither",
                 {"--video", "30x20", "--fps", "50", "--fit", "75x40", "--type", "4", "--dither"},
                 true},
        same_row{"clip_at", {"--video", "30x20", "--fps", "50", "--at", "20,10"}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// One wall file or command line that must be refused. A null text means that the wall file must
// not exist.
struct usage_row {
    const char *name;
    const char *text; // the wall file; {port} is the listening canvas's port
    // A row without --fill gets a 5x5 opaque red one from the test, placed at 0,0 unless the row
    // says otherwise.
    std::vector<std::string> args;
    int status;
    const char *message; // {file} is the wall file's name
};

void PrintTo(const usage_row &row, std::ostream *os) {
    *os << row.name;
}

// A label of 64 letters is refused by the resolver itself, before any query is made.
#define UNRESOLVABLE "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.invalid"

// Mistakes in the wall file or the options end with status 2; a file that cannot be opened, or a
// picture with nothing to send, ends with 1. Reported line numbers count comments and blank lines.
// In the bezel row the default fill covers columns 12 to 16, between tiles ending at 9 and
// starting at 20. In the forced-type row the picture starts at 4096, inside the 5000 wide tile but
// one past the 4095 that 12 bits reach.
const usage_row usage_rows[] = {
    {"bad_number_on_a_later_line",
     "127.0.0.1 {port} 0 0 10 10\n# next\n127.0.0.1 {port} 40px 0 10 10\n",
     {},
     2,
     "{file}:3: X wants a number from 0 to 65535, not '40px'"},
    {"wrong_field_count", "\n127.0.0.1 {port} 0 0 10\n", {}, 2, "{file}:2: wants 6 fields"},
    {"zero_size", "127.0.0.1 {port} 0 0 10 0\n", {}, 2, "{file}:1: H wants a number from 1"},
    {"beyond_65535", "127.0.0.1 {port} 0 65536 10 10\n", {}, 2, "{file}:1: Y wants"},
    {"overlap_names_the_later_line",
     "# two\n127.0.0.1 {port} 0 0 10 10\n\n127.0.0.1 {port} 5 5 10 10\n",
     {},
     2,
     "{file}:4: the tile 10x10 at 5,5 overlaps the tile 10x10 at 0,0 of line 2"},
    {"no_canvas_lines", "# nothing yet\n\n", {}, 2, "{file}: no canvas lines"},
    {"unresolvable_host",
     "127.0.0.1 {port} 0 0 10 10\n" UNRESOLVABLE " 5005 10 0 10 10\n",
     {},
     2,
     "{file}:2: cannot resolve " UNRESOLVABLE},
    {"missing_file", nullptr, {}, 1, "cannot open {file}: No such file or directory"},
    {"with_host", "127.0.0.1 {port} 0 0 10 10\n", {"--host", "127.0.0.1"}, 2, "--wall"},
    {"with_port", "127.0.0.1 {port} 0 0 10 10\n", {"--port", "5005"}, 2, "--wall"},
    {"picture_wholly_in_a_bezel",
     "127.0.0.1 {port} 0 0 10 10\n127.0.0.1 {port} 20 0 10 10\n",
     {"--at", "12,0"},
     1,
     "the picture lies wholly outside the wall's tiles"},
    {"picture_past_what_a_forced_packed_type_reaches_on_its_canvas",
     "127.0.0.1 {port} 0 0 5000 10\n",
     {"--type", "2", "--at", "4096,0"},
     1,
     "the picture lies wholly outside the coordinates that type 2 can reach on each canvas"},
    {"picture_transparent_where_shown",
     "127.0.0.1 {port} 0 0 10 10\n",
     {"--fill", "4x4:ffffff00"},
     1,
     "no visible pixels"},
};

// Replaces every occurrence, since a row may name {port} twice. The search starts from the
// beginning each time, so the value must not contain the key or the loop would never end.
std::string substitute(std::string text, const std::string &key, const std::string &value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

class wall_usage : public testing::TestWithParam<usage_row> {};

TEST_P(wall_usage, is_refused_with_its_status_and_message_and_nothing_is_sent) {
    const usage_row &row = GetParam();
    // The canvas is a live listener on the port that the rows' {port} lines name, so a datagram
    // sent before the refusal would be caught.
    capture_socket canvas;
    std::string file = test_file("missing.txt");
    // For a null text the path is cleared of any file left there by an earlier run, so that
    // opening it really fails.
    if (row.text)
        file = temp_file(std::string(row.name) + ".txt",
                         substitute(row.text, "{port}", canvas.port()));
    else
        remove(file.c_str());
    std::vector<std::string> args = {"--wall", file};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // Without a picture the command could be refused for that reason instead of the one under
    // test.
    if (std::find(args.begin(), args.end(), "--fill") == args.end())
        args.insert(args.end(), {"--fill", "5x5:ff0000"});
    process_outcome o = send(args);
    canvas.stop();
    EXPECT_EQ(o.status, row.status) << o.err;
    const std::string message = substitute(row.message, "{file}", file);
    EXPECT_NE(o.err.find(message), std::string::npos)
        << "expected '" << message << "' in '" << o.err << "'";
    // Several rows have a valid canvas line ahead of the faulty one. Nothing may reach that canvas
    // either, so the whole file has to be checked before the first datagram goes out.
    EXPECT_TRUE(canvas.datagrams().empty()) << canvas.datagrams().size() << " datagrams sent";
}

INSTANTIATE_TEST_SUITE_P(rows, wall_usage, testing::ValuesIn(usage_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// On Linux a directory can be opened for reading and fails only at the first read. This reaches
// the read error, where the missing_file row above reaches the open error.
TEST(wall, an_unreadable_file_fails_with_status_1) {
    process_outcome o = send({"--wall", "/", "--fill", "1x1:000000"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("cannot read /: Is a directory"), std::string::npos) << o.err;
}

} // namespace
