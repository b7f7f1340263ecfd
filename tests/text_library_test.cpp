// libfbcanvas's text through its public API: fbcanvas::text_picture, painted by a canvas onto a
// capture socket on loopback.
#include "capture_socket.h"
#include "records.h"

#include <fbcanvas/canvas.h>
#include <fbcanvas/text.h>

#include <gtest/gtest.h>

#include <map>

namespace {

const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

TEST(text_picture, is_the_colour_with_the_coverage_as_alpha) {
    fbcanvas::text_style s;
    s.font = dejavu, s.size = 28, s.colour = {10, 200, 90, 255};
    const fbcanvas::text_image t =
        fbcanvas::text_picture("Hello, \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", s);
    ASSERT_GT(t.width, 100u);
    ASSERT_GE(t.height, 28u);
    ASSERT_EQ(t.rgba.size(), size_t(t.width) * t.height * 4);
    size_t inked = 0, full = 0;
    for (size_t i = 0; i < t.rgba.size(); i += 4) {
        // Colour is checked only where there is coverage; wholly transparent pixels are left out
        // of both counts.
        if (t.rgba[i + 3] == 0) continue;
        inked++;
        full += t.rgba[i + 3] == 255;
        ASSERT_EQ(t.rgba[i], 10);
        ASSERT_EQ(t.rgba[i + 1], 200);
        ASSERT_EQ(t.rgba[i + 2], 90);
    }
    EXPECT_GT(inked, 300u);
    EXPECT_GT(full, 50u);
    // Some inked pixels must be partly covered. If each were at 255, the glyphs would have hard
    // edges.
    EXPECT_LT(full, inked) << "no anti-aliased edge";
}

TEST(text_picture, painted_by_a_canvas_arrives_exactly) {
    capture_socket socket;
    fbcanvas::canvas c("127.0.0.1", uint16_t(std::stoi(socket.port())));
    c.set_rate(1e6);
    fbcanvas::text_style s;
    // The opaque background makes each pixel of the box worth sending, not just the glyphs, which
    // is what lets the test count them all below.
    s.font = "DejaVu Sans:bold", s.size = 24, s.background = fbcanvas::colour{0, 0, 64, 255};
    const fbcanvas::text_image t = fbcanvas::text_picture("12:45", s);
    c.paint(t.picture(), 5, 6);
    // The order matters: flush the canvas, stop the capture, and only then look at the datagrams.
    c.flush();
    socket.stop();
    // Keyed by position, so a pixel sent twice counts once and its later value stands. The size is
    // therefore the number of distinct positions painted.
    std::map<std::pair<unsigned, unsigned>, wire::pixel> got;
    for (const received &r : decode_all(socket.datagrams()))
        got[{r.p.x, r.p.y}] = r.p;
    ASSERT_EQ(got.size(), size_t(t.width) * t.height) << "every pixel of the opaque box";
    size_t wrong = 0;
    for (unsigned y = 0; y < t.height; y++)
        for (unsigned x = 0; x < t.width; x++) {
            const uint8_t *e = &t.rgba[(size_t(y) * t.width + x) * 4];
            // The picture was painted at 5, 6, so its pixel 0, 0 is looked up at 5, 6 and its
            // pixel 10, 2 at 15, 8.
            const wire::pixel &p = got[{x + 5, y + 6}];
            wrong += p.red != e[0] || p.green != e[1] || p.blue != e[2] || p.alpha != e[3];
        }
    EXPECT_EQ(wrong, 0u);
}

struct refusal {
    const char *name;
    std::string font, text;
    unsigned size;
};

class text_picture_refuses : public testing::TestWithParam<refusal> {};

TEST_P(text_picture_refuses, with_a_usage_error) {
    fbcanvas::text_style s;
    s.font = GetParam().font, s.size = GetParam().size;
    try {
        fbcanvas::text_picture(GetParam().text, s);
        // Reached only when nothing was thrown; without it a call that accepts the bad input would
        // pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const fbcanvas::error &e) {
        EXPECT_EQ(e.reason(), fbcanvas::error::kind::usage) << e.what();
    }
}

// Sizes are tried below and above the usable range.
INSTANTIATE_TEST_SUITE_P(bad_input, text_picture_refuses,
                         testing::Values(refusal{"unknown_font", "No Such Family", "x", 20},
                                         refusal{"empty_text", "", "", 20},
                                         refusal{"size_0", "", "x", 0},
                                         refusal{"size_4096", "", "x", 4096}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
