// The SIMD record walk against the scalar pixel writer: the same datagrams drawn both ways onto
// two screens of the same random content must leave the two framebuffers equal, byte for byte
// (line padding, fourth bytes and the bytes past the screen included), on every instruction set
// this processor has. The datagrams are made to find the walk's edges: runs broken at every
// position, runs across the right edge, the last line, the end of a short mapping and the end of
// the datagram, coordinates that wrap, and alpha 0, 1, 254 and 255 side by side.
#include "datagram.h"
#include "memory_screen.h"
#include "pixel_runs.h"
#include "screenbuffer.h"

#include <functional>
#include <gtest/gtest.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <hwy/targets.h>
#include <random>
#include <string>

namespace {

using bytes = std::vector<uint8_t>;

struct record {
    unsigned x, y;
    uint8_t red, green, blue, alpha; // for types 4 and 5, `red` is the colour byte
};

// One record of `type` on the wire, written from the layouts as the protocol states them.
void append(bytes &datagram, unsigned type, const record &r) {
    if (type <= 1) {
        datagram.insert(datagram.end(), {uint8_t(r.x), uint8_t(r.x >> 8), uint8_t(r.y),
                                         uint8_t(r.y >> 8), r.red, r.green, r.blue});
        if (type == 1) datagram.push_back(r.alpha);
        return;
    }
    const unsigned x = r.x & 0xFFF, y = r.y & 0xFFF;
    datagram.insert(datagram.end(),
                    {uint8_t(x), uint8_t((x >> 8) << 4 | (y & 0x0F)), uint8_t(y >> 4)});
    if (type >= 4) {
        datagram.push_back(r.red);
        return;
    }
    datagram.insert(datagram.end(), {r.red, r.green, r.blue});
    if (type == 3) datagram.push_back(r.alpha);
}

bytes datagram_of(unsigned type, const std::vector<record> &records) {
    bytes datagram{uint8_t(type), 0x5C};
    for (const record &r : records)
        append(datagram, type, r);
    return datagram;
}

size_t capacity(unsigned type) {
    return (datagram_capacity - records_offset) / record_sizes[type];
}

struct geometry {
    unsigned width, height, bpp, padding;
    size_t cut; // bytes taken off the end of the mapping
};

std::string describe(const geometry &g) {
    return std::to_string(g.width) + "x" + std::to_string(g.height) + "x" + std::to_string(g.bpp) +
           " padding " + std::to_string(g.padding) + " cut " + std::to_string(g.cut);
}

// The datagrams of a case, for a screen and a record type.
using maker = std::function<std::vector<bytes>(const geometry &, unsigned type, std::mt19937 &)>;

constexpr uint8_t edge_alphas[] = {0, 1, 127, 128, 254, 255};

uint8_t some_alpha(std::mt19937 &random) {
    return random() % 3 ? edge_alphas[random() % 6] : uint8_t(random());
}

record coloured(unsigned x, unsigned y, std::mt19937 &random, int alpha = -1) {
    return {x,
            y,
            uint8_t(random()),
            uint8_t(random()),
            uint8_t(random()),
            alpha < 0 ? some_alpha(random) : uint8_t(alpha)};
}

// A full datagram of pixels in screen order from (x, y) on, wrapping at `width`.
std::vector<record> screen_order(unsigned x, unsigned y, size_t n, unsigned width,
                                 std::mt19937 &random, int alpha = -1) {
    std::vector<record> records;
    for (size_t i = 0; i < n; ++i) {
        records.push_back(coloured(x, y, random, alpha));
        if (++x == width) x = 0, ++y;
    }
    return records;
}

struct walk_case {
    const char *name;
    std::vector<geometry> screens;
    maker datagrams;
};

const std::vector<geometry> small_screens = {
    {61, 9, 32, 0, 0}, {61, 9, 24, 0, 0}, {40, 7, 32, 12, 0}, {40, 7, 24, 5, 0},
    {17, 3, 24, 0, 0}, {8, 2, 32, 0, 0},  {3, 2, 24, 0, 0},
};

// Mappings that end inside the screen, at each byte of the last few pixels.
std::vector<geometry> short_mappings() {
    std::vector<geometry> screens;
    for (unsigned bpp : {24u, 32u})
        for (size_t cut = 1; cut <= 3 * bpp / 8 + 20; ++cut)
            screens.push_back({37, 4, bpp, cut % 3 ? 0u : 3u, cut});
    return screens;
}

const walk_case cases[] = {
    {"screen_order_fills", small_screens,
     [](const geometry &g, unsigned type, std::mt19937 &random) {
         std::vector<bytes> out;
         for (int alpha : {255, 128, 0, -1}) {
             unsigned x = 0, y = 0;
             for (size_t drawn = 0; drawn < size_t(g.width) * g.height;) {
                 const size_t n = std::min(capacity(type), size_t(g.width) * g.height - drawn);
                 out.push_back(datagram_of(type, screen_order(x, y, n, g.width, random, alpha)));
                 drawn += n;
                 x = unsigned(drawn % g.width), y = unsigned(drawn / g.width);
             }
         }
         return out;
     }},
    {"runs_broken_at_every_position",
     {{61, 9, 32, 0, 0}, {61, 9, 24, 4, 0}},
     [](const geometry &g, unsigned type, std::mt19937 &random) {
         std::vector<bytes> out;
         // How a run is broken at record `at`: a gap, a step back, the pixel again, the next line.
         for (int kind = 0; kind < 4; ++kind)
             for (size_t at = 0; at <= 40; ++at) {
                 std::vector<record> records;
                 unsigned x = 2, y = 3;
                 for (size_t i = 0; i < 48; ++i) {
                     if (i == at) {
                         if (kind == 0) x += 3;
                         if (kind == 1) x -= 2;
                         if (kind == 2) x -= 1;
                         if (kind == 3) y += 1;
                     }
                     records.push_back(coloured(x, y, random));
                     ++x;
                 }
                 out.push_back(datagram_of(type, records));
             }
         (void)g;
         return out;
     }},
    {"random_runs", small_screens,
     [](const geometry &g, unsigned type, std::mt19937 &random) {
         std::vector<bytes> out;
         for (int d = 0; d < 60; ++d) {
             std::vector<record> records;
             const size_t n = random() % (capacity(type) + 1);
             while (records.size() < n) {
                 unsigned x = random() % (g.width + 6), y = random() % (g.height + 2);
                 const int alpha = random() % 2 ? -1 : edge_alphas[random() % 6];
                 for (unsigned k = random() % 30; k > 0 && records.size() < n; --k)
                     records.push_back(coloured(x++, y, random, alpha));
             }
             out.push_back(datagram_of(type, records));
         }
         return out;
     }},
    {"runs_across_the_edges", small_screens,
     [](const geometry &g, unsigned type, std::mt19937 &random) {
         std::vector<bytes> out;
         for (unsigned y : {0u, g.height - 1, g.height, g.height + 1, 0xFFFu})
             for (unsigned back = 0; back <= 24 && back <= g.width + 2; ++back) {
                 std::vector<record> records;
                 for (unsigned i = 0; i < 30; ++i)
                     records.push_back(coloured(g.width + 2 - back + i, y, random));
                 out.push_back(datagram_of(type, records));
             }
         return out;
     }},
    {"runs_at_the_end_of_a_short_mapping", short_mappings(),
     [](const geometry &g, unsigned type, std::mt19937 &random) {
         std::vector<bytes> out;
         for (unsigned start = 0; start < 24; ++start)
             out.push_back(datagram_of(
                 type, screen_order(g.width - 1 - start, g.height - 1, 40, g.width, random)));
         return out;
     }},
    {"datagrams_cut_at_every_byte",
     {{61, 9, 32, 0, 0}, {61, 9, 24, 0, 0}},
     [](const geometry &g, unsigned type, std::mt19937 &random) {
         std::vector<bytes> out;
         const bytes whole = datagram_of(type, screen_order(1, 1, 40, g.width, random));
         for (size_t len = 0; len <= whole.size(); ++len)
             out.emplace_back(whole.begin(), whole.begin() + len);
         return out;
     }},
    {"coordinates_that_wrap",
     {{65540, 2, 32, 0, 0}, {4100, 2, 24, 0, 0}},
     [](const geometry &g, unsigned type, std::mt19937 &random) {
         // x counts on past the largest value the record holds; what is sent wraps to 0 on the
         // same line (and, for types 0 and 1, the 16-bit pair also as x 0 of the next line).
         std::vector<bytes> out;
         const unsigned largest = type <= 1 ? 0xFFFF : 0xFFF;
         for (unsigned start = largest - 20; start <= largest; ++start)
             for (unsigned next_line : {0u, 1u}) {
                 std::vector<record> records;
                 for (unsigned i = 0; i < 24; ++i) {
                     const unsigned x = start + i;
                     records.push_back(coloured(x > largest ? x - largest - 1 : x,
                                                x > largest && type <= 1 ? next_line : 0, random));
                 }
                 out.push_back(datagram_of(type, records));
             }
         (void)g;
         return out;
     }},
    {"the_same_run_drawn_twice",
     {{61, 9, 32, 0, 0}, {61, 9, 24, 0, 0}},
     [](const geometry &g, unsigned type, std::mt19937 &random) {
         std::vector<bytes> out;
         for (unsigned length : {4u, 8u, 9u, 16u, 20u}) {
             std::vector<record> records;
             for (int pass = 0; pass < 3; ++pass)
                 for (unsigned i = 0; i < length; ++i)
                     records.push_back(coloured(5 + i, 2, random));
             out.push_back(datagram_of(type, records));
         }
         (void)g;
         return out;
     }},
};

struct target_and_case {
    int64_t target;
    const walk_case *which;
};

void PrintTo(const target_and_case &p, std::ostream *os) {
    *os << hwy::TargetName(p.target) << "/" << p.which->name;
}

std::vector<target_and_case> every_target_and_case() {
    std::vector<target_and_case> all;
    for (int64_t target : pixel_runs_targets())
        for (const walk_case &c : cases)
            all.push_back({target, &c});
    return all;
}

class pixel_runs_exactness : public testing::TestWithParam<target_and_case> {
  protected:
    void SetUp() override { ASSERT_TRUE(pixel_runs_choose(GetParam().target)); }
    void TearDown() override { pixel_runs_choose(0); }
};

void fill_randomly(memory_screen &screen, std::mt19937 &random) {
    for (uint8_t &b : screen.memory())
        b = uint8_t(random());
}

// Where the two framebuffers first differ, as a pixel position.
std::string first_difference(const memory_screen &a, const memory_screen &b) {
    for (size_t i = 0; i < a.smem_len; ++i)
        if (a.storage[memory_screen::guard + i] != b.storage[memory_screen::guard + i])
            return "byte " + std::to_string(i) + " (line " + std::to_string(i / a.line_length) +
                   ", byte " + std::to_string(i % a.line_length) + " of it): walk " +
                   std::to_string(a.storage[memory_screen::guard + i]) + ", pixel writer " +
                   std::to_string(b.storage[memory_screen::guard + i]);
    return "none";
}

TEST_P(pixel_runs_exactness, leaves_the_framebuffer_as_the_scalar_pixel_writer_does) {
    ASSERT_STREQ(pixel_runs_target(), hwy::TargetName(GetParam().target))
        << "the walk did not run on the instruction set asked for";
    std::mt19937 random(2027);
    for (const geometry &g : GetParam().which->screens)
        for (unsigned type = 0; type < 6; ++type) {
            SCOPED_TRACE(describe(g) + ", type " + std::to_string(type));
            const std::vector<bytes> datagrams = GetParam().which->datagrams(g, type, random);
            const size_t smem = size_t(g.width * (g.bpp / 8) + g.padding) * g.height - g.cut;
            memory_screen walked(g.width, g.height, g.bpp, g.width * (g.bpp / 8) + g.padding, smem);
            memory_screen reference(g.width, g.height, g.bpp, walked.line_length, smem);
            std::mt19937 content(type);
            fill_randomly(walked, content);
            std::copy(walked.storage.begin(), walked.storage.end(), reference.storage.begin());
            for (size_t d = 0; d < datagrams.size(); ++d) {
                // Each datagram in a block of exactly its length, so that a read past it would
                // show under AddressSanitizer.
                const bytes &datagram = datagrams[d];
                std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(datagram.size(), 1)]);
                std::copy(datagram.begin(), datagram.end(), exact.get());
                walked.attach();
                draw_datagram(exact.get(), datagram.size());
                reference.attach();
                for (size_t at = records_offset; datagram.size() > 0 && datagram[0] <= 5 &&
                                                 at + record_sizes[datagram[0]] <= datagram.size();
                     at += record_sizes[datagram[0]]) {
                    const decoded_pixel p = decode_record(datagram[0], exact.get() + at);
                    write_pixel_to_screen(uint16_t(p.x), uint16_t(p.y), p.red, p.green, p.blue,
                                          p.alpha);
                }
                ASSERT_TRUE(walked.storage == reference.storage)
                    << "after datagram " << d << " of " << datagrams.size() << " ("
                    << datagram.size() << " bytes), first difference at "
                    << first_difference(walked, reference);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(targets, pixel_runs_exactness, testing::ValuesIn(every_target_and_case()),
                         [](const testing::TestParamInfo<target_and_case> &info) {
                             return std::string(hwy::TargetName(info.param.target)) + "_" +
                                    info.param.which->name;
                         });

#if defined(__x86_64__)
// The walk is built for each x86 instruction set, so that every amd64 processor runs the best
// one it has; those this processor has must be among the ones tested above.
TEST(pixel_runs_targets, include_sse4_and_avx2_where_the_processor_has_them) {
    const std::vector<int64_t> targets = pixel_runs_targets();
    auto has = [&](int64_t t) {
        return std::find(targets.begin(), targets.end(), t) != targets.end();
    };
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.2")) {
        EXPECT_TRUE(has(HWY_SSE4)) << "SSE4 not built or not found";
    }
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_TRUE(has(HWY_AVX2)) << "AVX2 not built or not found";
    }
    if (__builtin_cpu_supports("avx512bw")) {
        EXPECT_TRUE(has(HWY_AVX3)) << "AVX-512 not built or not found";
    }
}

// Whether the processor has what AVX3_DL adds to AVX-512, asked of CPUID itself: Highway's
// library, as Debian builds it, does not look for that set.
bool processor_adds_avx3_dl() {
    unsigned a, b, c, d;
    constexpr unsigned wanted = bit_AVX512VBMI | bit_AVX512VBMI2 | bit_VAES | bit_VPCLMULQDQ |
                                bit_AVX512BITALG | bit_AVX512VPOPCNTDQ;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || (c & wanted) != wanted) return false;
    return __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & bit_AVXVNNI);
}

// The walk chooses its instruction set itself, from what the processor reports; it must find
// every one that Highway's own detection finds among those it is built for, and no other.
TEST(pixel_runs_targets, are_those_that_highway_finds_on_this_processor) {
    int64_t ours = 0;
    for (int64_t target : pixel_runs_targets())
        ours |= target;
    const int64_t built =
        ((HWY_AVX3 | HWY_AVX2 | HWY_SSE4 | HWY_SSSE3) & HWY_TARGETS) | HWY_STATIC_TARGET;
    int64_t highway = hwy::SupportedTargets() & built;
    if ((highway & HWY_AVX3) && processor_adds_avx3_dl()) highway |= HWY_AVX3_DL;
    auto names = [](int64_t targets) {
        std::string s;
        for (; targets != 0; targets &= targets - 1)
            s += std::string(s.empty() ? "" : " ") + hwy::TargetName(targets & -targets);
        return s;
    };
    EXPECT_EQ(ours, highway) << "the walk found " << names(ours) << "; Highway finds "
                             << names(highway);
}

TEST(pixel_runs_targets, the_best_is_chosen_and_an_absent_one_refused) {
    const std::vector<int64_t> targets = pixel_runs_targets();
    ASSERT_FALSE(targets.empty());
    ASSERT_TRUE(pixel_runs_choose(0));
    EXPECT_STREQ(pixel_runs_target(), hwy::TargetName(targets.front()));
    const std::string before = pixel_runs_target();
    EXPECT_FALSE(pixel_runs_choose(HWY_NEON)) << "a target the walk is not built for";
    EXPECT_EQ(before, pixel_runs_target());
}
#elif defined(__aarch64__)
TEST(pixel_runs_targets, include_neon) {
    const std::vector<int64_t> targets = pixel_runs_targets();
    EXPECT_NE(std::find(targets.begin(), targets.end(), HWY_NEON), targets.end());
}
#endif

// Runs drawn by the walk, against values worked out from the blend rule by hand: a type-5 run of
// c = 0xFF over 200 gives 194 (50 + 144); a type-4 run of 0xFF gives 224, 224, 192; a type-1 run
// at alpha 128 of 255 over 200 gives 227 (100 + 127), at alpha 1 it gives 199 (199 + 0).
TEST(pixel_runs, runs_give_the_values_of_the_blend_rule) {
    struct row {
        unsigned type;
        record colour;
        std::array<uint8_t, 3> bgr;
    };
    const row rows[] = {
        {5, {0, 0, 0xFF, 0, 0, 0}, {194, 194, 194}},
        {4, {0, 0, 0xFF, 0, 0, 0}, {192, 224, 224}},
        {1, {0, 0, 255, 0, 255, 128}, {227, 100, 227}},
        {1, {0, 0, 255, 255, 255, 1}, {199, 199, 199}},
        {3, {0, 0, 10, 20, 30, 255}, {30, 20, 10}},
        {3, {0, 0, 10, 20, 30, 0}, {200, 200, 200}},
    };
    for (unsigned bpp : {24u, 32u})
        for (const row &r : rows) {
            SCOPED_TRACE("type " + std::to_string(r.type) + " at " + std::to_string(bpp) + " bpp");
            memory_screen screen(40, 3, bpp);
            screen.fill(200);
            std::vector<record> records;
            for (unsigned x = 0; x < 40; ++x) {
                record c = r.colour;
                c.x = x, c.y = 1;
                records.push_back(c);
            }
            const bytes datagram = datagram_of(r.type, records);
            draw_datagram(datagram.data(), datagram.size());
            for (unsigned x = 0; x < 40; ++x) {
                ASSERT_EQ(screen.bgr(x, 1), r.bgr) << "pixel " << x;
                ASSERT_EQ(screen.bgr(x, 0), (std::array<uint8_t, 3>{200, 200, 200}));
                if (bpp == 32) {
                    ASSERT_EQ(screen.at(x, 1)[3], 200) << "fourth byte of pixel " << x;
                }
            }
        }
}

} // namespace
