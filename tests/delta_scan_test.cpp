// The sender's SIMD row scan against the plain loop, on every instruction set this processor
// has: the same columns and values, entry for entry, for rows of 3 and 4 channels, with and
// without a forced type, whole or changed only, none, some or every pixel changed, alpha 0 here
// and there, rows of every length up to past a few vectors and every start; and whole frames
// encoded into the same datagrams, byte for byte, on every instruction set.
#include "delta_scan.h"
#include "encode.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <random>
#include <string>

namespace {

using bytes = std::vector<uint8_t>;

// The forced types' quantisers, as the encoder uses them: (value & keep) | set.
constexpr delta_rule forced_rules[] = {
    {0, false, true, 0x00FFFFFF, 0xFF000000},
    {0, false, true, 0xFFFFFFFF, 0},
    {0, false, true, 0x00C0E0E0, 0xFF000000},
    {0, false, true, 0xC0C0C0C0, 0},
};

class delta_scan_exactness : public testing::TestWithParam<int64_t> {
  protected:
    void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

uint32_t value_of(const uint8_t *p, unsigned channels) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
           uint32_t(channels == 4 ? p[3] : 255) << 24;
}

TEST_P(delta_scan_exactness, gives_the_columns_and_values_of_the_plain_loop) {
    ASSERT_STREQ(delta_scan_target(), hwy::TargetName(GetParam()))
        << "the scan did not run on the instruction set asked for";
    std::mt19937 random(32);
    std::vector<delta_rule> rules;
    for (unsigned channels : {3u, 4u})
        for (bool whole : {false, true}) {
            rules.push_back({channels, whole, false, 0xFFFFFFFF, 0});
            for (delta_rule r : forced_rules) {
                r.channels = channels, r.whole = whole;
                rules.push_back(r);
            }
        }
    for (const delta_rule &rule : rules)
        for (unsigned width :
             {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 10u, 15u, 16u, 17u, 18u, 31u, 33u, 61u, 1280u})
            for (int changed_in_100 : {0, 10, 50, 100})
                for (unsigned first : {0u, 1u, 3u, 8u}) {
                    if (first > width) continue;
                    SCOPED_TRACE("channels " + std::to_string(rule.channels) + ", whole " +
                                 std::to_string(rule.whole) + ", forced " +
                                 std::to_string(rule.forced) + " keep " +
                                 std::to_string(rule.keep) + ", width " + std::to_string(width) +
                                 ", from column " + std::to_string(first) + ", " +
                                 std::to_string(changed_in_100) + "% changed");
                    bytes row(size_t(width) * rule.channels);
                    for (uint8_t &b : row)
                        b = uint8_t(random());
                    std::vector<uint32_t> last(width);
                    for (unsigned x = 0; x < width; ++x) {
                        uint8_t *p = row.data() + size_t(x) * rule.channels;
                        // Alpha 0 and 255 often, as the filters of the encoder care about them.
                        if (rule.channels == 4 && random() % 4 == 0) p[3] = random() % 2 ? 0 : 255;
                        const uint32_t v = value_of(p, rule.channels);
                        const uint32_t kept = rule.forced ? (v & rule.keep) | rule.set : v;
                        last[x] = int(random() % 100) < changed_in_100
                                      ? kept ^ (1u << (random() % 32))
                                      : kept;
                    }
                    // An exact-size copy, so that AddressSanitizer sees a read past the row.
                    const std::unique_ptr<uint8_t[]> exact(new uint8_t[row.size() + 1]);
                    std::copy(row.begin(), row.end(), exact.get());
                    std::vector<unsigned> columns(width + delta_scan_slack, 0xDEAD),
                        expected_columns(width + delta_scan_slack, 0xDEAD);
                    std::vector<uint32_t> values(width + delta_scan_slack),
                        expected_values(width + delta_scan_slack);
                    const size_t n = scan_row(exact.get(), last.data(), first, width, rule,
                                              columns.data(), values.data());
                    const size_t expected_n =
                        scan_row_scalar(exact.get(), last.data(), first, width, rule,
                                        expected_columns.data(), expected_values.data());
                    ASSERT_EQ(n, expected_n) << "how many pixels go out";
                    for (size_t i = 0; i < n; ++i) {
                        ASSERT_EQ(columns[i], expected_columns[i]) << "entry " << i;
                        ASSERT_EQ(values[i], expected_values[i]) << "entry " << i;
                    }
                }
}

// A few frames of 1280x720, each differing from the one before in a share of its pixels,
// encoded by the frame encoder: the datagrams, collected as they are handed on.
std::vector<bytes> encoded_frames(unsigned channels, int forced_type) {
    constexpr unsigned width = 1280, height = 720;
    std::mt19937 random(5);
    bytes frame(size_t(width) * height * channels);
    for (uint8_t &b : frame)
        b = uint8_t(random());
    std::vector<bytes> datagrams;
    wire::datagram_builder out(
        [&](std::span<const uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); });
    frame_encoder encoder(width, height, 0, 0, forced_type);
    for (int f = 0; f < 4; ++f) {
        encoder.encode({width, height, channels, frame.data()}, f == 3, out);
        out.flush();
        for (int k = 0; k < int(frame.size() / 10); ++k)
            frame[random() % frame.size()] = uint8_t(random());
    }
    return datagrams;
}

TEST(delta_scan, frames_encode_into_the_same_datagrams_on_every_instruction_set) {
    const std::vector<int64_t> targets = delta_scan_targets();
    for (unsigned channels : {3u, 4u})
        for (int forced : {-1, 0, 1, 4, 5}) {
            SCOPED_TRACE("channels " + std::to_string(channels) + ", forced type " +
                         std::to_string(forced));
            hwy::SetSupportedTargetsForTest(targets.back()); // the plainest: scalar where built
            const std::vector<bytes> expected = encoded_frames(channels, forced);
            for (int64_t target : targets) {
                hwy::SetSupportedTargetsForTest(target);
                EXPECT_TRUE(encoded_frames(channels, forced) == expected)
                    << hwy::TargetName(target) << " against " << hwy::TargetName(targets.back());
            }
            hwy::SetSupportedTargetsForTest(0);
        }
}

INSTANTIATE_TEST_SUITE_P(targets, delta_scan_exactness, testing::ValuesIn(delta_scan_targets()),
                         [](const testing::TestParamInfo<int64_t> &info) {
                             return std::string(hwy::TargetName(info.param));
                         });

} // namespace
