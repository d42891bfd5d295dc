// CUDA kernel of the temporal reductions: one thread per pixel, each reading
// that pixel of every scene it needs with coalesced loads.
#include <cuda_runtime.h>

#include "kernels/temporal_backends.h"
#include "kernels/temporal_math.h"

namespace velmorin {
namespace {

constexpr int kBlock = 256;

__device__ inline float scene_value(const float* const* __restrict__ scenes, int k,
                                    unsigned long long i) {
  return __ldg(scenes[k] + i);
}

__device__ inline float scene_sum(const float* const* __restrict__ scenes, int n,
                                  unsigned long long i) {
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) sum += scene_value(scenes, k, i);
  return sum;
}

__device__ float reduce_pixel(const float* const* __restrict__ scenes, unsigned long long i, int n,
                              int op, int t0, int t1, const float* __restrict__ times,
                              float denominator) {
  switch (op) {
    case kTemporalDiff:
      return scene_value(scenes, t1, i) - scene_value(scenes, t0, i);
    case kTemporalRatio:
      return temporal_ratio(scene_value(scenes, t1, i), scene_value(scenes, t0, i));
    case kTemporalAnomalyMean: {
      const float mean = scene_mean(scene_sum(scenes, n, i), n);
      return scene_value(scenes, t0, i) - mean;
    }
    case kTemporalAnomalyBaseline:
      return scene_value(scenes, t0, i) - scene_value(scenes, t1, i);
    case kTemporalTrend: {
      const float base = n > 0 ? scene_value(scenes, 0, i) : 0.0f;
      float sum_c = 0.0f, sum_d = 0.0f, sum_cd = 0.0f;
      for (int k = 0; k < n; ++k) {
        const float c = __ldg(times + k);
        const float d = scene_value(scenes, k, i) - base;
        sum_c += c;
        sum_d += d;
        sum_cd = fmaf(c, d, sum_cd);
      }
      return trend_slope(n, sum_c, sum_d, sum_cd, denominator);
    }
    case kTemporalMean:
      return scene_mean(scene_sum(scenes, n, i), n);
    case kTemporalStd: {
      const float base = n > 0 ? scene_value(scenes, 0, i) : 0.0f;
      float sum_d = 0.0f;
      for (int k = 0; k < n; ++k) sum_d += scene_value(scenes, k, i) - base;
      const float mean_d = scene_mean(sum_d, n);
      float squared = 0.0f;
      for (int k = 0; k < n; ++k) {
        const float deviation = (scene_value(scenes, k, i) - base) - mean_d;
        squared = fmaf(deviation, deviation, squared);
      }
      return scene_std(squared, n);
    }
    case kTemporalMin: {
      float lowest = kNoScene;
      for (int k = 0; k < n; ++k) lowest = nan_skipping_min(lowest, scene_value(scenes, k, i));
      return lowest;
    }
    default: {  // kTemporalMax; the kernel never calls this for unknown codes
      float highest = kNoScene;
      for (int k = 0; k < n; ++k) highest = nan_skipping_max(highest, scene_value(scenes, k, i));
      return highest;
    }
  }
}

__global__ void kernel_temporal(const float* const* __restrict__ scenes, float* __restrict__ out,
                                unsigned long long pixel_count, int n, int op, int t0, int t1,
                                const float* __restrict__ times, float denominator) {
  const unsigned long long i =
      static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= pixel_count || !temporal_op_known(op)) return;
  out[i] = reduce_pixel(scenes, i, n, op, t0, t1, times, denominator);
}

}  // namespace

void cuda_launch_temporal_kernel(const TemporalLaunch& l, void* cuda_stream) {
  const auto grid = static_cast<unsigned>((l.pixel_count + kBlock - 1) / kBlock);
  kernel_temporal<<<grid, kBlock, 0, static_cast<cudaStream_t>(cuda_stream)>>>(
      l.scene_table, l.out, l.pixel_count, l.n, l.op, l.t0, l.t1, l.times, l.denominator);
}

}  // namespace velmorin
