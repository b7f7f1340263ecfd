// The instruction sets that one of the sender's SIMD files is built for and this processor has,
// as Highway's target bits, best first: for tests, which choose one with
// hwy::SetSupportedTargetsForTest. Called from within that file with its own HWY_TARGETS, which
// its Highway settings decide.
#pragma once

#include <cstdint>
#include <hwy/targets.h>
#include <vector>

inline std::vector<int64_t> simd_targets_of(int64_t built) {
    std::vector<int64_t> targets;
    for (int64_t left = hwy::SupportedTargets() & built; left != 0; left &= left - 1)
        targets.push_back(left & -left);
    return targets;
}
