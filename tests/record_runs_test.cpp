// The sender's SIMD writer of runs of records against wire::put_record, on every instruction set
// this processor has: the records of a run of types 2 and 4, byte for byte, however long the run
// and wherever it is broken (by a pixel of another type, coordinates past 12 bits, the limit),
// and nothing written past the slack it may use.
#include "record_runs.h"
#include "wire.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <random>
#include <string>
#include <vector>

namespace {

class record_runs_exactness : public testing::TestWithParam<int64_t> {
  protected:
    void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
    void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

constexpr uint32_t value(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
    return uint32_t(red) | uint32_t(green) << 8 | uint32_t(blue) << 16 | uint32_t(alpha) << 24;
}

// A colour of the run's type, not of the other one: 3-3-2 bits for type 4, and for type 2 those
// and one bit more, any of those that 3-3-2 leaves out.
uint32_t colour_of(int type, std::mt19937 &random) {
    const uint32_t c = value(uint8_t(random()), uint8_t(random()), uint8_t(random()), 255);
    constexpr unsigned below_332[] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 16, 17, 18, 19, 20, 21};
    const uint32_t in_332 = c & 0xFFC0E0E0u;
    return type == 4 ? in_332 : in_332 | 1u << below_332[random() % std::size(below_332)];
}

// What breaks a run at an entry.
struct breaker {
    const char *name;
    uint32_t value;  // the entry's value, 0: the run's own colour
    unsigned column; // added to its column
};
const breaker breakers[] = {
    {"nothing", 0, 0},
    {"the_other_opaque_type", 1, 0}, // stands for a colour of the other type
    {"a_translucent_pixel", value(10, 20, 30, 128), 0},
    {"a_pixel_of_2_2_2_2_bits", value(0x40, 0x80, 0xC0, 0x80), 0},
    {"a_column_past_4095", 0, 5000},
};

struct run_case {
    int type;
    unsigned at_x, y;
};

TEST_P(record_runs_exactness, writes_the_records_put_record_writes_until_the_run_breaks) {
    ASSERT_STREQ(record_run_target(), hwy::TargetName(GetParam()))
        << "the writer did not run on the instruction set asked for";
    std::mt19937 random(4);
    // at_x 0xFFFFFFF0 stands for an encoder placed 16 columns left of the screen.
    const run_case cases[] = {{2, 0, 0},           {4, 0, 0},          {2, 7, 4095},
                              {4, 300, 2049},      {2, 4060, 17},      {4, 4070, 9},
                              {2, 0xFFFFFFF0u, 3}, {4, 0xFFFFFFF0u, 3}};
    for (const run_case &c : cases)
        for (const breaker &b : breakers)
            for (size_t length = 0; length <= 40; ++length)
                for (size_t broken_at : {size_t(0), size_t(1), length / 2, length}) {
                    SCOPED_TRACE("type " + std::to_string(c.type) + " from x " +
                                 std::to_string(c.at_x) + " on row " + std::to_string(c.y) + ", " +
                                 std::to_string(length) + " entries, broken by " + b.name + " at " +
                                 std::to_string(broken_at));
                    std::vector<unsigned> columns(length + record_run_reach);
                    std::vector<uint32_t> values(length + record_run_reach);
                    unsigned column = c.at_x > 0xFFFF ? 16 : 0;
                    for (size_t i = 0; i < columns.size(); ++i) {
                        column += 1 + random() % 3;
                        columns[i] = column;
                        values[i] = colour_of(c.type, random);
                    }
                    if (broken_at < length) {
                        if (b.value == 1)
                            values[broken_at] = colour_of(6 - c.type, random);
                        else if (b.value != 0)
                            values[broken_at] = b.value;
                        for (size_t i = broken_at; i < columns.size(); ++i)
                            columns[i] += b.column;
                    }
                    // Entries past the limit are of the run's type too: the writer must stop at
                    // the limit itself.
                    size_t expected = 0;
                    std::vector<uint8_t> records;
                    const size_t size = wire::record_size[size_t(c.type)];
                    for (; expected < length; ++expected) {
                        const uint32_t v = values[expected];
                        const wire::pixel p{uint16_t(c.at_x + columns[expected]),
                                            uint16_t(c.y),
                                            uint8_t(v),
                                            uint8_t(v >> 8),
                                            uint8_t(v >> 16),
                                            uint8_t(v >> 24)};
                        if (c.at_x + columns[expected] > 0xFFFF || wire::cheapest_type(p) != c.type)
                            break;
                        records.resize(records.size() + size);
                        wire::put_record(c.type, p, records.data() + records.size() - size);
                    }
                    // Guard bytes from the slack's end on: the writer must leave them.
                    constexpr uint8_t guard = 0xA5;
                    std::vector<uint8_t> out(length * size + wire::record_run_slack + 64, guard);
                    const size_t run = put_record_run(c.type, columns.data(), values.data(), length,
                                                      c.at_x, c.y, out.data());
                    if (GetParam() == HWY_SCALAR) {
                        ASSERT_EQ(run, 0u) << "without vectors, records go one by one";
                        continue;
                    }
                    ASSERT_EQ(run, expected) << "records of the run";
                    for (size_t i = 0; i < records.size(); ++i)
                        ASSERT_EQ(int(out[i]), int(records[i]))
                            << "byte " << i % size << " of record " << i / size;
                    for (size_t i = length * size + wire::record_run_slack; i < out.size(); ++i)
                        ASSERT_EQ(int(out[i]), int(guard)) << "written past the slack at " << i;
                }
}

TEST_P(record_runs_exactness, writes_nothing_on_a_row_past_4095) {
    const std::vector<unsigned> columns(record_run_reach + 4, 1);
    const std::vector<uint32_t> values(record_run_reach + 4, value(1, 2, 3, 255));
    std::vector<uint8_t> out(64 + wire::record_run_slack);
    EXPECT_EQ(put_record_run(2, columns.data(), values.data(), 4, 0, 4096, out.data()), 0u);
}

INSTANTIATE_TEST_SUITE_P(targets, record_runs_exactness, testing::ValuesIn(record_run_targets()),
                         [](const testing::TestParamInfo<int64_t> &info) {
                             return std::string(hwy::TargetName(info.param));
                         });

} // namespace
