// Rows between 8-bit sRGB and 16-bit linear light (to_light and from_light, without alpha), on
// every instruction set this processor has, against each pixel's own table value: rows of every
// width from none to past a few vectors, of random pixels and of the ends of the scale.
#include "light_rows.h"
#include "linear_light.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <random>
#include <string>
#include <vector>

namespace {

class light_rows_exactness : public testing::TestWithParam<int64_t> {
  protected:
    void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

TEST_P(light_rows_exactness, give_each_pixel_its_value_of_the_sRGB_curve) {
    ASSERT_STREQ(light_rows_target(), hwy::TargetName(GetParam()))
        << "the rows did not run on the instruction set asked for";
    std::mt19937 random(5);
    for (unsigned width = 0; width <= 70; ++width) {
        for (int row = 0; row < 4; ++row) {
            std::vector<uint8_t> rgba(size_t(width) * 4);
            for (uint8_t &byte : rgba)
                byte = row == 0 ? 0 : row == 1 ? 255 : uint8_t(random());
            std::vector<uint16_t> r(width), g(width), b(width);
            const light_planes planes{{r.data(), g.data(), b.data(), nullptr},
                                      {width, width, width, 0}};
            to_light(rgba.data(), size_t(width) * 4, width, 1, false, planes);
            for (unsigned x = 0; x < width; ++x) {
                const uint8_t *p = &rgba[size_t(x) * 4];
                ASSERT_EQ(r[x], linear_of(p[0])) << "red at " << x << " of " << width;
                ASSERT_EQ(g[x], linear_of(p[1])) << "green at " << x << " of " << width;
                ASSERT_EQ(b[x], linear_of(p[2])) << "blue at " << x << " of " << width;
            }
            // Back, from lights anywhere on the scale (the scaler's output is not only the
            // values the table above gives).
            for (unsigned x = 0; x < width; ++x)
                r[x] = uint16_t(random()), g[x] = row == 1 ? 65535 : uint16_t(random()),
                b[x] = row == 0 ? 0 : uint16_t(random());
            std::vector<uint8_t> back(size_t(width) * 4, 0xAB);
            from_light(planes, width, 1, false, back.data(), size_t(width) * 4);
            for (unsigned x = 0; x < width; ++x) {
                const uint8_t *p = &back[size_t(x) * 4];
                ASSERT_EQ(p[0], srgb_of(r[x])) << "red at " << x << " of " << width;
                ASSERT_EQ(p[1], srgb_of(g[x])) << "green at " << x << " of " << width;
                ASSERT_EQ(p[2], srgb_of(b[x])) << "blue at " << x << " of " << width;
                ASSERT_EQ(p[3], 255) << "alpha at " << x << " of " << width;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(targets, light_rows_exactness, testing::ValuesIn(light_rows_targets()),
                         [](const testing::TestParamInfo<int64_t> &info) {
                             return std::string(hwy::TargetName(info.param));
                         });

} // namespace
