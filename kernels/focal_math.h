// Per-pixel arithmetic of the focal kernels, shared by the CUDA kernels and
// the host kernels: which pixels a window holds, the final formula of each
// statistic, the exact 3 x 3 median and the histogram median's quantisation.
#pragma once

#include <cmath>
#include <cstdint>

#include "kernels/algebra_math.h"
#include "kernels/records.h"

namespace velmorin {

constexpr int kFocalHistogramBins = 256;

// Where the image lies in a halo input, and what a window does beyond it.
// Input row j holds image row first_image_row + j; rows whose image row is
// outside [0, image_height) are repeated edge rows. clamp_border: positions
// beyond the input repeat its edge rows and columns (the repeated rows count
// as they stand); otherwise pixels beyond the image are left out of a window.
struct FocalEdges {
  std::int32_t clamp_border;
  std::int32_t first_image_row;
  std::int32_t image_height;
};

// Plain selects: callers keep NaN out of them, and on the host they vectorise.
VELMORIN_HD inline float lesser(float a, float b) { return a < b ? a : b; }
VELMORIN_HD inline float greater(float a, float b) { return a > b ? a : b; }

VELMORIN_HD inline int clamp_index(int i, int last) { return i < 0 ? 0 : (i > last ? last : i); }

// The input element that window position (row, col) of the input reads, or -1
// when the position is left out of the window.
VELMORIN_HD inline long long focal_source_index(int row, int col, int in_w, int in_h,
                                                const FocalEdges& edges) {
  if (edges.clamp_border) {
    return static_cast<long long>(clamp_index(row, in_h - 1)) * in_w + clamp_index(col, in_w - 1);
  }
  const int image_row = edges.first_image_row + row;
  if (row < 0 || row >= in_h || col < 0 || col >= in_w || image_row < 0 ||
      image_row >= edges.image_height) {
    return -1;
  }
  return static_cast<long long>(row) * in_w + col;
}

// Offset (dx, dy) belongs to the window; compared exactly on integers.
VELMORIN_HD inline bool in_focal_shape(int dx, int dy, int radius, int circle) {
  return !circle || dx * dx + dy * dy <= radius * radius;
}

// A NaN (source nodata, or a pixel beyond the image) is no window value.
VELMORIN_HD inline bool is_window_value(float v) { return v == v; }

// What a window pass leaves for the final formulas; T is float on the GPU
// (its single-precision pass) and double on the host.
template <class T>
struct FocalSummary {
  T n = 0;  // window values
  T sum = 0;
  T mean = 0;
  T m2 = 0;  // sum of squared deviations from the mean
  float lo = INFINITY;
  float hi = -INFINITY;
};

// Every statistic but the median. A window without values gives NaN.
template <class T>
VELMORIN_HD inline float focal_statistic(std::int32_t stat, const FocalSummary<T>& s) {
  if (stat < kFocalMean || stat > kFocalRange) return 0.0f;
  if (s.n == 0) return NAN;
  switch (stat) {
    case kFocalMean:
      return static_cast<float>(s.mean);
    case kFocalSum:
      return static_cast<float>(s.sum);
    case kFocalMin:
      return flushed(s.lo);
    case kFocalMax:
      return flushed(s.hi);
    case kFocalStd:
      return s.n < 2 ? 0.0f : static_cast<float>(sqrt(s.m2 / (s.n - 1)));
    case kFocalVariance:
      return s.n < 2 ? 0.0f : static_cast<float>(s.m2 / (s.n - 1));
    default:
      return s.hi - s.lo;
  }
}

// Histogram bin of v: the integer part of (v - lo) / range x 256, clamped to
// the bins (NaN clamps to 0, as fmaxf does).
VELMORIN_HD inline int median_bin(float v, float lo, float range) {
  const float scaled = (v - lo) / range * static_cast<float>(kFocalHistogramBins);
  return static_cast<int>(lesser(scaled > 0.0f ? scaled : 0.0f, kFocalHistogramBins - 1.0f));
}

// The centre of bin b between lo and lo + range.
VELMORIN_HD inline float median_bin_centre(float lo, float range, int b) {
  return flushed(fmaf(range, (b + 0.5f) / static_cast<float>(kFocalHistogramBins), lo));
}

// The histogram median of a window whose values span [lo, hi]. The first bin
// whose running count reaches k = (n + 1) / 2 is the bin of the k-th smallest
// value (binning never decreases with v), so kth decides it alone.
VELMORIN_HD inline float histogram_median(float lo, float hi, float kth) {
  const float range = hi - lo;
  if (range < 1e-10f) return flushed(lo);
  return median_bin_centre(lo, range, median_bin(kth, lo, range));
}

VELMORIN_HD inline void sort_pair(float& a, float& b) {
  const float low = lesser(a, b);
  b = greater(a, b);
  a = low;
}
VELMORIN_HD inline void sort_three(float& a, float& b, float& c) {
  sort_pair(a, b);
  sort_pair(b, c);
  sort_pair(a, b);
}
VELMORIN_HD inline float median_of_three(float a, float b, float c) {
  return greater(lesser(a, b), lesser(greater(a, b), c));
}

// The exact median of the 3 x 3 window v (row by row). Left-out values
// (NaN) become -inf and +inf in turn, ceil(m / 2) of them -inf, so the
// network's fifth value is the ((n + 1) / 2)-th smallest of the n that
// remain. NaN when none remains.
VELMORIN_HD inline float median_of_nine(float v[9]) {
  int missing = 0;
  for (int i = 0; i < 9; ++i) {
    const bool left_out = !is_window_value(v[i]);
    if (left_out) v[i] = (missing % 2 == 0) ? -INFINITY : INFINITY;
    missing += left_out ? 1 : 0;
  }
  if (missing == 9) return NAN;
  sort_three(v[0], v[1], v[2]);
  sort_three(v[3], v[4], v[5]);
  sort_three(v[6], v[7], v[8]);
  const float lows = greater(greater(v[0], v[3]), v[6]);
  const float middles = median_of_three(v[1], v[4], v[7]);
  const float highs = lesser(lesser(v[2], v[5]), v[8]);
  return flushed(median_of_three(lows, middles, highs));
}

}  // namespace velmorin
