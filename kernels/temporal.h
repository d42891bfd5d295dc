// Launcher of the temporal kernel, its operation codes and the host-side
// preparation of the time values that the trend takes.
#pragma once

#include <cstdint>
#include <vector>

#include "device/device.h"

namespace velmorin {

enum TemporalOp : std::int32_t {
  kTemporalDiff = 0,             // s[t1] - s[t0]
  kTemporalRatio = 1,            // s[t1] / (s[t0] + 1e-6)
  kTemporalAnomalyMean = 2,      // s[t0] - mean
  kTemporalAnomalyBaseline = 3,  // s[t0] - s[t1]
  kTemporalTrend = 4,            // least-squares slope over the time values
  kTemporalMean = 5,
  kTemporalStd = 6,  // population standard deviation
  kTemporalMin = 7,  // NaN operands skipped
  kTemporalMax = 8,  // NaN operands skipped
};

// What the trend code takes: the time values centred on their mean, and the
// denominator n * sum(c^2) - (sum c)^2 of those centred values c, both formed
// in double from the given times (one per scene). Single-precision sums over
// raw years (2000..2020) cancel every digit of that denominator; over centred
// times it is exact. A denominator of 0 (equal times, one scene) or NaN (a
// time that is not finite) makes every slope 0; pass it on unchanged.
struct TrendTimes {
  std::vector<float> centred;
  float denominator;
};
TrendTimes centre_trend_times(const std::vector<float>& times);

// out[i] = the reduction `op` of pixel i over the n planes of scene_table, for
// i < pixel_count. t0 and t1 are scene indexes (codes 0 to 3). For code 4,
// times holds the n centred times and denominator the denominator of
// centre_trend_times; the slope is the least-squares fit of each pixel's
// values shifted by its value in scene 0, which leaves the slope as it is and
// keeps values near 10,000 from cancelling. The std takes two passes over the
// values shifted the same way (their mean, then the squared deviations from
// it). Mean, anomaly_mean, trend and std are NaN for a pixel that is NaN in
// any scene; min and max skip NaN. An unknown code writes nothing. All
// pointers are device-visible; stream last; returns nothing and reports
// nothing; nothing runs for pixel_count = 0.
void launch_temporal_kernel(const float* const* scene_table, float* out, std::uint64_t pixel_count,
                            std::int32_t n, std::int32_t op, std::int32_t t0, std::int32_t t1,
                            const float* times, float denominator, device::Stream* stream);

}  // namespace velmorin
