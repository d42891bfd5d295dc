// Per-window arithmetic of the GLCM texture kernels, shared by the CUDA
// kernel and the host kernel: addressing, quantisation and the 18 features.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/kernel_attributes.h"
#include "kernels/glcm.h"
#include "kernels/records.h"

namespace velmorin {

constexpr float kGlcmEpsilon = 1e-10f;
// -eps log2(eps): the entropy term of a cell whose marginals are both 0.
constexpr float kGlcmEmptyCellEntropy = 1e-10f * 33.219280948873624f;

// One launch, as the kernels receive it.
struct GlcmParams {
  int in_w;
  int in_h;
  GlcmRows rows;
  int out_w;
  int out_h;
  int window;
  int levels;
  float val_min;
  float scale;  // 1 / (val_max - val_min), or 1 for an empty or NaN range
  int dx;
  int dy;
  std::uint64_t plane_stride;
  bool log_scale;
};

// The configurations a launch runs: the per-window arrays hold 128 levels
// and the window's pixel count fits int32.
VELMORIN_HD inline bool glcm_launch_runs(const GlcmParams& p) {
  return p.levels >= 1 && p.levels <= kGlcmMaxLevels && p.window >= 1 && p.window <= kGlcmMaxWindow &&
         p.out_w >= 1 && p.out_h >= 1;
}

VELMORIN_HD inline int glcm_clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Buffer row of an image row clamped to the image: edge rows repeat.
VELMORIN_HD inline int glcm_buffer_row(const GlcmParams& p, int image_row) {
  return glcm_clamp(image_row, 0, p.rows.image_height - 1) - p.rows.first_row + p.rows.halo_above;
}

// Image row of window row k of output row y, before the clamp: the
// neighbour row is this plus dy, so past an edge the window pairs repeated
// edge rows, as if the image extended by copies of them.
VELMORIN_HD inline int glcm_window_row(const GlcmParams& p, int y, int k) {
  return p.rows.first_row + y - p.window / 2 + k;
}

// The log_scale transform, applied before quantisation.
VELMORIN_HD inline float glcm_log_value(float v) { return v > 0.0f ? 10.0f * log10f(v) : -100.0f; }

// Level of a value, or -1 for NaN (no data), which pairs with nothing. The
// clamp is taken in floating point before truncation.
VELMORIN_HD inline int glcm_level(float v, const GlcmParams& p) {
  if (v != v) return -1;
  if (p.log_scale) v = glcm_log_value(v);
  const float scaled = (v - p.val_min) * p.scale * static_cast<float>(p.levels);
  return static_cast<int>(fminf(fmaxf(scaled, 0.0f), static_cast<float>(p.levels) - 1.0f));
}

// log2 of a positive normal float. The GPU's approximate instruction; on the
// host a select-only polynomial (Cephes logf, within 2 ulp of ln) so loops
// over it vectorise.
VELMORIN_HD VELMORIN_ALWAYS_INLINE float glcm_log2(float x) {
#if defined(__CUDA_ARCH__)
  return __log2f(x);
#else
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Mantissas above sqrt(2) are halved, into the next exponent.
  const std::uint32_t fraction = bits & 0x007fffffu;
  const bool high = fraction > 0x003504f3u;
  const int exponent = static_cast<int>(bits >> 23) - 127 + (high ? 1 : 0);
  bits = fraction | (high ? 0x3f000000u : 0x3f800000u);
  float m;  // in [sqrt(1/2), sqrt(2)]
  std::memcpy(&m, &bits, sizeof m);
  const float f = m - 1.0f;  // in [-0.293, 0.415)
  const float z = f * f;
  float y = 7.0376836292e-2f;
  y = y * f - 1.1514610310e-1f;
  y = y * f + 1.1676998740e-1f;
  y = y * f - 1.2420140846e-1f;
  y = y * f + 1.4249322787e-1f;
  y = y * f - 1.6668057665e-1f;
  y = y * f + 2.0000714765e-1f;
  y = y * f - 2.4999993993e-1f;
  y = y * f + 3.3333331174e-1f;
  y = y * f * z - 0.5f * z;
  return (f + y) * 1.44269504088896341f + static_cast<float>(exponent);
#endif
}

// -q log2 q for q > eps, else 0.
VELMORIN_HD VELMORIN_ALWAYS_INLINE float glcm_entropy_term(float q) {
  return q > kGlcmEpsilon ? -q * glcm_log2(q) : 0.0f;
}

// The levels that occur in a window's counted pairs, ascending, with their
// marginal probabilities. The matrix is symmetric, so px = py. Entries from
// count to padded_count are zero, so lane loops run over whole groups.
struct GlcmActiveLevels {
  int count;
  int padded_count;
  int level[kGlcmMaxLevels];
  float value[kGlcmMaxLevels];  // the level as a float
  float px[kGlcmMaxLevels];
};

// Collects the levels i < levels with marginal(i) > 0 and returns the total
// count N (the sum of the marginals, 2 per counted pair). When N > 0 the
// probabilities are marginal(i) / N.
template <int Lanes, class Marginal>
VELMORIN_HD VELMORIN_ALWAYS_INLINE std::uint32_t glcm_collect_levels(int levels, Marginal marginal,
                                                                     GlcmActiveLevels& a) {
  std::uint32_t total = 0;
  int n = 0;
  for (int i = 0; i < levels; ++i) {
    const std::uint32_t m = marginal(i);
    if (m == 0) continue;
    a.level[n] = i;
    a.value[n] = static_cast<float>(i);
    a.px[n] = static_cast<float>(m);
    total += m;
    ++n;
  }
  a.count = n;
  a.padded_count = (n + Lanes - 1) / Lanes * Lanes;
  for (int k = n; k < a.padded_count; ++k) {
    a.level[k] = 0;
    a.value[k] = 0.0f;
    a.px[k] = 0.0f;
  }
  // One level holds everything: exactly 1, so that its entropy is exactly 0.
  const float r = total > 0 ? 1.0f / static_cast<float>(total) : 1.0f;
  for (int k = 0; k < n; ++k) a.px[k] = n == 1 ? 1.0f : a.px[k] * r;
  return total;
}

VELMORIN_HD inline void glcm_no_data_features(float* features) {
  for (int f = 0; f < kGlcmFeatureCount; ++f) features[f] = NAN;
}

// The 18 features of a window with at least one counted pair, in the order
// of kGlcmFeatureNames. cells(ii, jj) is the count of the level pair
// (a.level[ii], a.level[jj]) and 0 for padding entries; r = 1 / N. Cells
// outside the active levels hold P = 0, so every P-weighted sum runs over
// the active levels only; the entropy of the empty cells, which HXY2 counts
// in full, is added as one product. Sums run in Lanes partial sums, which
// the host's vector units take at once.
template <int Lanes, class Cells>
VELMORIN_HD VELMORIN_ALWAYS_INLINE void glcm_features(const GlcmActiveLevels& a, const Cells& cells,
                                                      float r, int levels, float* features) {
  const int n = a.count;
  float mu = 0.0f;
  for (int k = 0; k < n; ++k) mu += a.value[k] * a.px[k];
  float variance = 0.0f;
  float hx = 0.0f;
  for (int k = 0; k < n; ++k) {
    const float d = a.value[k] - mu;
    variance += d * d * a.px[k];
    hx += glcm_entropy_term(a.px[k]);
  }
  const float two_mu = mu + mu;

  float asm_sum[Lanes], contrast[Lanes], homogeneity[Lanes], dissimilarity[Lanes],
      autocorrelation[Lanes], max_p[Lanes], shade[Lanes], prominence[Lanes], hxy[Lanes],
      hxy1[Lanes], hxy2[Lanes];
  for (int l = 0; l < Lanes; ++l) {
    asm_sum[l] = contrast[l] = homogeneity[l] = dissimilarity[l] = autocorrelation[l] = 0.0f;
    max_p[l] = shade[l] = prominence[l] = hxy[l] = hxy1[l] = hxy2[l] = 0.0f;
  }
  for (int ii = 0; ii < n; ++ii) {
    const int li = a.level[ii];
    const float vi = a.value[ii];
    const float pxi = a.px[ii];
    for (int j0 = 0; j0 < a.padded_count; j0 += Lanes) {
      for (int l = 0; l < Lanes; ++l) {
        const int jj = j0 + l;
        const float p = static_cast<float>(cells(ii, jj)) * r;
        const int d = li - a.level[jj];
        const float d2 = static_cast<float>(d * d);
        asm_sum[l] += p * p;
        contrast[l] += d2 * p;
        homogeneity[l] += p / (1.0f + d2);
        dissimilarity[l] += static_cast<float>(d < 0 ? -d : d) * p;
        autocorrelation[l] += vi * a.value[jj] * p;
        max_p[l] = p > max_p[l] ? p : max_p[l];
        const float s = vi + a.value[jj] - two_mu;
        const float s2 = s * s;
        shade[l] += s2 * s * p;
        prominence[l] += s2 * s2 * p;
        hxy[l] += glcm_entropy_term(p);
        const float g = pxi * a.px[jj] + kGlcmEpsilon;
        const float lg = glcm_log2(g);
        hxy1[l] -= p * lg;
        hxy2[l] -= a.px[jj] > 0.0f ? g * lg : 0.0f;
      }
    }
  }
  for (int l = 1; l < Lanes; ++l) {
    asm_sum[0] += asm_sum[l];
    contrast[0] += contrast[l];
    homogeneity[0] += homogeneity[l];
    dissimilarity[0] += dissimilarity[l];
    autocorrelation[0] += autocorrelation[l];
    max_p[0] = max_p[l] > max_p[0] ? max_p[l] : max_p[0];
    shade[0] += shade[l];
    prominence[0] += prominence[l];
    hxy[0] += hxy[l];
    hxy1[0] += hxy1[l];
    hxy2[0] += hxy2[l];
  }
  hxy2[0] += static_cast<float>(levels * levels - n * n) * kGlcmEmptyCellEntropy;

  // Sum and difference distributions, over the index ranges the levels reach.
  float p_sum[2 * kGlcmMaxLevels];
  float p_diff[kGlcmMaxLevels];
  const int sum_lo = 2 * a.level[0];
  const int sum_hi = 2 * a.level[n - 1];
  const int diff_hi = a.level[n - 1] - a.level[0];
  for (int k = sum_lo; k <= sum_hi; ++k) p_sum[k] = 0.0f;
  for (int k = 0; k <= diff_hi; ++k) p_diff[k] = 0.0f;
  for (int ii = 0; ii < n; ++ii) {
    for (int jj = 0; jj < n; ++jj) {
      const float p = static_cast<float>(cells(ii, jj)) * r;
      const int d = a.level[ii] - a.level[jj];
      p_sum[a.level[ii] + a.level[jj]] += p;
      p_diff[d < 0 ? -d : d] += p;
    }
  }
  float sum_average = 0.0f;
  float sum_entropy = 0.0f;
  for (int k = sum_lo; k <= sum_hi; ++k) {
    sum_average += static_cast<float>(k) * p_sum[k];
    sum_entropy += glcm_entropy_term(p_sum[k]);
  }
  float sum_variance = 0.0f;
  for (int k = sum_lo; k <= sum_hi; ++k) {
    const float d = static_cast<float>(k) - sum_average;
    sum_variance += d * d * p_sum[k];
  }
  float diff_variance = 0.0f;
  float diff_entropy = 0.0f;
  for (int k = 0; k <= diff_hi; ++k) {
    diff_variance += static_cast<float>(k * k) * p_diff[k];
    diff_entropy += glcm_entropy_term(p_diff[k]);
  }

  const float dependence = 1.0f - expf(-2.0f * (hxy2[0] - hxy[0]));
  features[0] = asm_sum[0];
  features[1] = contrast[0];
  // sigma_x sigma_y = max(variance, eps) > eps, tested on the variance itself:
  // the square of its root may round to either side of eps.
  features[2] = variance > kGlcmEpsilon ? (autocorrelation[0] - mu * mu) / variance : 0.0f;
  features[3] = variance;
  features[4] = homogeneity[0];
  features[5] = sum_average;
  features[6] = sum_variance;
  features[7] = sum_entropy;
  features[8] = hxy[0];
  features[9] = diff_variance;
  features[10] = diff_entropy;
  features[11] = dissimilarity[0];
  features[12] = autocorrelation[0];
  features[13] = max_p[0];
  features[14] = shade[0];
  features[15] = prominence[0];
  features[16] = hx > kGlcmEpsilon ? (hxy[0] - hxy1[0]) / hx : 0.0f;
  features[17] = dependence > 0.0f ? sqrtf(dependence) : 0.0f;
}

}  // namespace velmorin
