// Per-pixel arithmetic of the temporal kernel, shared by the CUDA kernel and
// the host kernel. The loops over the scenes are the kernels' own; these are
// the steps that end them.
#pragma once

#include <cmath>
#include <cstdint>

#include "kernels/algebra_math.h"
#include "kernels/kernel_attributes.h"
#include "kernels/temporal.h"

namespace velmorin {

// Where min and max start: NaN, which the NaN-skipping folds give up for the
// first value, so a pixel without data in any scene stays NaN instead of
// coming out as a huge number that reads like data.
constexpr float kNoScene = __builtin_nanf("");

// The scenes each code reads: t0 for codes 0 to 3, t1 for codes 0, 1 and 3,
// every scene for code 2 and codes 4 to 8.
VELMORIN_HD inline bool temporal_op_known(std::int32_t op) {
  return op >= kTemporalDiff && op <= kTemporalMax;
}
VELMORIN_HD inline bool temporal_op_reads_t0(std::int32_t op) {
  return op >= kTemporalDiff && op <= kTemporalAnomalyBaseline;
}
VELMORIN_HD inline bool temporal_op_reads_t1(std::int32_t op) {
  return op == kTemporalDiff || op == kTemporalRatio || op == kTemporalAnomalyBaseline;
}
VELMORIN_HD inline bool temporal_op_reads_all(std::int32_t op) {
  return op == kTemporalAnomalyMean || (op >= kTemporalTrend && op <= kTemporalMax);
}

// s[t1] / (s[t0] + 1e-6): the algebra kernel's division.
VELMORIN_HD inline float temporal_ratio(float later, float earlier) {
  return DivFn{}(later, earlier);
}

VELMORIN_HD inline float scene_mean(float sum, std::int32_t n) {
  return sum / static_cast<float>(n);
}

// Population standard deviation from the sum of squared deviations from the
// mean (the second pass; both passes over values shifted by the first scene's,
// so the deviations keep their digits even where the mean itself, as a float
// near 10,000, cannot). No clamp: the sum is never negative, and a NaN
// scene stays NaN.
VELMORIN_HD inline float scene_std(float squared_deviations, std::int32_t n) {
  return sqrtf(squared_deviations / static_cast<float>(n));
}

VELMORIN_HD inline float unfused_product(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}

// N / D with N = n * sum(c * d) - sum(c) * sum(d), over centred times c and
// values d shifted by the pixel's first scene; N is shift-invariant, and both
// shifts keep its two products small, so they cancel no digits. 0 unless
// |D| > 1e-10, so a D of 0 or NaN gives 0.
VELMORIN_HD inline float trend_slope(std::int32_t n, float sum_c, float sum_d, float sum_cd,
                                     float denominator) {
  const float numerator =
      unfused_product(static_cast<float>(n), sum_cd) - unfused_product(sum_c, sum_d);
  return fabsf(denominator) > 1e-10f ? numerator / denominator : 0.0f;
}

}  // namespace velmorin
