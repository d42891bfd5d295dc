// Host kernel of the temporal reductions: blocks of pixels, each reduced one
// scene at a time into arrays of running sums, so every inner loop is a plain
// vectorisable loop over consecutive pixels of one plane.
#include <algorithm>
#include <cstdint>

#include "device/host_backend.h"
#include "kernels/temporal_backends.h"
#include "kernels/temporal_math.h"

namespace velmorin {
namespace {

constexpr std::uint64_t kBlockPixels = 512;
constexpr std::uint64_t kRangePixels = 64 * kBlockPixels;  // one pool range

using Block = float[kBlockPixels];

// sum[p] = the pixel's values over every scene, added in scene order.
VELMORIN_ALWAYS_INLINE void sum_scenes(const TemporalLaunch& r, std::uint64_t first, int len,
                                       float* sum) {
  std::fill(sum, sum + len, 0.0f);
  for (int k = 0; k < r.n; ++k) {
    const float* __restrict s = r.scene_table[k] + first;
    for (int p = 0; p < len; ++p) sum[p] += s[p];
  }
}

template <class Fn>
VELMORIN_ALWAYS_INLINE void fold_scenes(const TemporalLaunch& r, std::uint64_t first, int len,
                                        float start, float* acc, Fn fn) {
  std::fill(acc, acc + len, start);
  for (int k = 0; k < r.n; ++k) {
    const float* __restrict s = r.scene_table[k] + first;
    for (int p = 0; p < len; ++p) acc[p] = fn(acc[p], s[p]);
  }
}

VELMORIN_ALWAYS_INLINE void reduce_block(const TemporalLaunch& r, float sum_c, std::uint64_t first,
                                         int len, Block a, Block b) {
  float* __restrict out = r.out + first;
  const auto plane = [&](std::int32_t k) -> const float* { return r.scene_table[k] + first; };
  switch (r.op) {
    case kTemporalDiff: {
      const float *x = plane(r.t1), *y = plane(r.t0);
      for (int p = 0; p < len; ++p) out[p] = x[p] - y[p];
      return;
    }
    case kTemporalRatio: {
      const float *x = plane(r.t1), *y = plane(r.t0);
      for (int p = 0; p < len; ++p) out[p] = temporal_ratio(x[p], y[p]);
      return;
    }
    case kTemporalAnomalyMean: {
      sum_scenes(r, first, len, a);
      const float* x = plane(r.t0);
      for (int p = 0; p < len; ++p) out[p] = x[p] - scene_mean(a[p], r.n);
      return;
    }
    case kTemporalAnomalyBaseline: {
      const float *x = plane(r.t0), *y = plane(r.t1);
      for (int p = 0; p < len; ++p) out[p] = x[p] - y[p];
      return;
    }
    case kTemporalTrend: {
      std::fill(a, a + len, 0.0f);  // sum of d
      std::fill(b, b + len, 0.0f);  // sum of c * d
      if (r.n > 0) {
        const float* base = plane(0);
        for (int k = 0; k < r.n; ++k) {
          const float c = r.times[k];
          const float* s = plane(k);
          for (int p = 0; p < len; ++p) {
            const float d = s[p] - base[p];
            a[p] += d;
            b[p] = fmaf(c, d, b[p]);
          }
        }
      }
      for (int p = 0; p < len; ++p) out[p] = trend_slope(r.n, sum_c, a[p], b[p], r.denominator);
      return;
    }
    case kTemporalMean:
      sum_scenes(r, first, len, a);
      for (int p = 0; p < len; ++p) out[p] = scene_mean(a[p], r.n);
      return;
    case kTemporalStd: {
      if (r.n < 1) {  // no scenes: 0 / 0
        for (int p = 0; p < len; ++p) out[p] = scene_std(0.0f, r.n);
        return;
      }
      const float* base = plane(0);
      std::fill(a, a + len, 0.0f);  // sum of d, then its mean
      for (int k = 0; k < r.n; ++k) {
        const float* s = plane(k);
        for (int p = 0; p < len; ++p) a[p] += s[p] - base[p];
      }
      for (int p = 0; p < len; ++p) a[p] = scene_mean(a[p], r.n);
      std::fill(b, b + len, 0.0f);  // sum of squared deviations
      for (int k = 0; k < r.n; ++k) {
        const float* s = plane(k);
        for (int p = 0; p < len; ++p) {
          const float deviation = (s[p] - base[p]) - a[p];
          b[p] = fmaf(deviation, deviation, b[p]);
        }
      }
      for (int p = 0; p < len; ++p) out[p] = scene_std(b[p], r.n);
      return;
    }
    case kTemporalMin:
      fold_scenes(r, first, len, kNoScene, out,
                  [](float x, float y) { return nan_skipping_min(x, y); });
      return;
    case kTemporalMax:
      fold_scenes(r, first, len, kNoScene, out,
                  [](float x, float y) { return nan_skipping_max(x, y); });
      return;
  }
}

VELMORIN_SIMD_CLONES
void reduce_range(const TemporalLaunch& r, std::uint64_t begin, std::uint64_t end) {
  alignas(64) Block a;
  alignas(64) Block b;
  float sum_c = 0.0f;  // the same for every pixel, summed in scene order as a GPU thread does
  if (r.op == kTemporalTrend) {
    for (int k = 0; k < r.n; ++k) sum_c += r.times[k];
  }
  for (std::uint64_t first = begin; first < end; first += kBlockPixels) {
    reduce_block(r, sum_c, first, static_cast<int>(std::min(kBlockPixels, end - first)), a, b);
  }
}

// Faults where a GPU would read or write outside memory: an output, scene
// table, plane or time array shorter than the code reads, a scene index
// outside the stack.
void check(const TemporalLaunch& r) {
  const auto fault = [] { throw device::DeviceFault(device::kIllegalAddress); };
  if (device::host_valid_bytes(r.out) < r.pixel_count * sizeof(float)) fault();
  const std::size_t table_entries = device::host_valid_bytes(r.scene_table) / sizeof(float*);
  const auto check_scene = [&](std::int32_t k) {
    if (k < 0 || k >= r.n || static_cast<std::size_t>(k) >= table_entries) fault();
    if (device::host_valid_bytes(r.scene_table[k]) < r.pixel_count * sizeof(float)) fault();
  };
  if (temporal_op_reads_all(r.op)) {
    for (std::int32_t k = 0; k < r.n; ++k) check_scene(k);
  }
  if (temporal_op_reads_t0(r.op)) check_scene(r.t0);
  if (temporal_op_reads_t1(r.op)) check_scene(r.t1);
  if (r.op == kTemporalTrend && r.n > 0 &&
      device::host_valid_bytes(r.times) < static_cast<std::size_t>(r.n) * sizeof(float)) {
    fault();
  }
}

}  // namespace

void host_launch_temporal_kernel(const TemporalLaunch& launch, device::Stream* stream) {
  device::host_enqueue(stream, [r = launch] {
    if (!temporal_op_known(r.op)) return;
    check(r);
    device::host_parallel_for(
        r.pixel_count, kRangePixels,
        [&](std::uint64_t begin, std::uint64_t end) { reduce_range(r, begin, end); });
  });
}

}  // namespace velmorin
