// The sender's SIMD row scan against the plain loop, as a differential target: one row scanned
// both ways must give the same columns and values, entry for entry. The row lies in a heap block
// of exactly its length, so that AddressSanitizer sees a read past it.
//
// Input: 4 bytes, then the row's pixels and the values last sent for them.
//   byte 0: bit 0 picks 3 or 4 channels; the other bits pick the instruction set
//   byte 1: bit 0 whole; bits 1-3 a forced type's quantiser (0: none, 1 to 4: types 0, 1, 4, 5)
//   byte 2: the first column (modulo the row's width + 1)
//   byte 3: how the values last sent are made: 0 from the input; otherwise from the row's own
//           values, one in byte 3 of them changed
// Then the width is what the rest holds: `channels` bytes a pixel, then 4 of a value sent each.
//
// The pixels that go out (unforced) are then written as records, as the frame encoder writes
// them: runs of types 2 and 4 by the SIMD run writer, each record against wire::put_record, into
// a heap block of exactly the records and the writer's slack. The row is placed at x 16 times
// byte 2 and y 17 times byte 3, so that runs cross the packed types' 4095.
#include "targets/delta_scan.h"
#include "wire/record_runs.h"
#include "wire/wire.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <hwy/targets.h>
#include <memory>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    static const std::vector<int64_t> targets = delta_scan_targets();
    hwy::SetSupportedTargetsForTest(targets[(data[0] >> 1) % targets.size()]);
    constexpr uint32_t keeps[] = {0x00FFFFFF, 0xFFFFFFFF, 0x00C0E0E0, 0xC0C0C0C0};
    constexpr uint32_t sets[] = {0xFF000000, 0, 0xFF000000, 0};
    delta_rule rule{data[0] & 1 ? 4u : 3u, bool(data[1] & 1), false, 0xFFFFFFFF, 0};
    const unsigned quantiser = (data[1] >> 1) % 5;
    if (quantiser > 0) {
        rule.forced = true;
        rule.keep = keeps[quantiser - 1], rule.set = sets[quantiser - 1];
    }
    const unsigned every = data[3];
    const unsigned at_x = data[2] * 16u, y = data[3] * 17u;
    data += 4, size -= 4;
    const unsigned width = unsigned(size / (rule.channels + (every ? 0 : 4)));
    const unsigned first = data[-2] % (width + 1);

    std::unique_ptr<uint8_t[]> row(new uint8_t[size_t(width) * rule.channels + 1]);
    memcpy(row.get(), data, size_t(width) * rule.channels);
    std::vector<uint32_t> last(width);
    for (unsigned x = 0; x < width; ++x) {
        if (every == 0) {
            memcpy(&last[x], data + size_t(width) * rule.channels + size_t(x) * 4, 4);
            continue;
        }
        const uint8_t *p = row.get() + size_t(x) * rule.channels;
        uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                     uint32_t(rule.channels == 4 ? p[3] : 255) << 24;
        if (rule.forced) v = (v & rule.keep) | rule.set;
        last[x] = x % every == 0 ? v ^ (1u << (p[0] % 32)) : v;
    }
    std::vector<unsigned> columns(width + delta_scan_slack),
        expected_columns(width + delta_scan_slack);
    std::vector<uint32_t> values(width + delta_scan_slack),
        expected_values(width + delta_scan_slack);
    const size_t n =
        scan_row(row.get(), last.data(), first, width, rule, columns.data(), values.data());
    const size_t expected = scan_row_scalar(row.get(), last.data(), first, width, rule,
                                            expected_columns.data(), expected_values.data());
    if (n != expected ||
        !std::equal(columns.begin(), columns.begin() + ptrdiff_t(n), expected_columns.begin()) ||
        !std::equal(values.begin(), values.begin() + ptrdiff_t(n), expected_values.begin()))
        abort(); // the scan chose other pixels or values than the plain loop
    if (!rule.forced) {
        const bool vectors = std::string_view(record_run_target()) != "SCALAR";
        auto pixel_at = [&](size_t i) {
            return wire::pixel{uint16_t(at_x + columns[i]), uint16_t(y),
                               uint8_t(values[i]),          uint8_t(values[i] >> 8),
                               uint8_t(values[i] >> 16),    uint8_t(values[i] >> 24)};
        };
        for (size_t i = 0; i < n;) {
            const int type = wire::cheapest_type(pixel_at(i));
            if (type != 2 && type != 4) {
                ++i;
                continue;
            }
            const size_t size = wire::record_size[size_t(type)];
            std::unique_ptr<uint8_t[]> out(new uint8_t[(n - i) * size + wire::record_run_slack]);
            const size_t run = put_record_run(type, columns.data() + i, values.data() + i, n - i,
                                              at_x, y, out.get());
            size_t expected = 0;
            while (i + expected < n && wire::cheapest_type(pixel_at(i + expected)) == type)
                ++expected;
            // Without vectors the writer leaves every record to put_record.
            if (run != (vectors ? expected : 0)) abort(); // the run ends elsewhere than its type
            for (size_t k = 0; k < run; ++k) {
                uint8_t record[8];
                wire::put_record(type, pixel_at(i + k), record);
                if (memcmp(record, out.get() + k * size, size) != 0)
                    abort(); // another record than put_record's
            }
            i += std::max<size_t>(run, 1);
        }
    }
    hwy::SetSupportedTargetsForTest(0);
    return 0;
}
