// CUDA kernels of the GLCM texture features and the direction average.
#include <cuda_runtime.h>

#include <algorithm>

#include "kernels/glcm_backends.h"
#include "kernels/glcm_math.h"

namespace velmorin {
namespace {

constexpr int kWarpsPerBlock = 4;
constexpr std::size_t kDefaultSharedBytes = 49152;
constexpr int kMaxGridRows = 65535;
constexpr int kDivideBlock = 256;

// One warp per output pixel: warp w of block (bx, by) computes column
// bx * warps + w of rows by, by + gridDim.y, ... Each warp owns levels^2
// counters of the dynamic shared memory; the lanes share the window's pixels
// and count with shared-memory atomics, lane 0 derives the features.
__global__ void kernel_glcm(const float* __restrict__ in, float* __restrict__ out, GlcmParams p) {
  extern __shared__ unsigned int smem_raw[];
  const int warps = blockDim.x / 32;
  const int warp = threadIdx.x / 32;
  const int lane = threadIdx.x % 32;
  const int x = blockIdx.x * warps + warp;
  if (x >= p.out_w) return;
  const int levels = p.levels;
  const int cells = levels * levels;
  unsigned int* counts = smem_raw + warp * cells;
  const int h = p.window / 2;
  const int pixels = p.window * p.window;
  for (int y = blockIdx.y; y < p.out_h; y += gridDim.y) {
    for (int i = lane; i < cells; i += 32) counts[i] = 0;
    __syncwarp();
    for (int t = lane; t < pixels; t += 32) {
      const int wy = t / p.window;
      const int wx = t - wy * p.window;
      const int row = glcm_window_row(p, y, wy);
      const int r = glcm_buffer_row(p, row);
      const int r2 = glcm_buffer_row(p, row + p.dy);
      const int c = glcm_clamp(x + wx - h, 0, p.in_w - 1);
      const int c2 = glcm_clamp(c + p.dx, 0, p.in_w - 1);
      const int qa = glcm_level(__ldg(in + static_cast<long long>(r) * p.in_w + c), p);
      const int qb = glcm_level(__ldg(in + static_cast<long long>(r2) * p.in_w + c2), p);
      if ((qa | qb) >= 0) {
        atomicAdd(counts + qa * levels + qb, 1u);
        atomicAdd(counts + qb * levels + qa, 1u);
      }
    }
    __syncwarp();
    if (lane == 0) {
      GlcmActiveLevels active;
      const std::uint32_t total = glcm_collect_levels<1>(
          levels,
          [&](int i) {
            std::uint32_t sum = 0;
            for (int j = 0; j < levels; ++j) sum += counts[i * levels + j];
            return sum;
          },
          active);
      float features[kGlcmFeatureCount];
      if (total == 0) {
        glcm_no_data_features(features);
      } else {
        const auto cell = [&](int ii, int jj) {
          return counts[active.level[ii] * levels + active.level[jj]];
        };
        glcm_features<1>(active, cell, 1.0f / static_cast<float>(total), levels, features);
      }
      float* pixel = out + static_cast<unsigned long long>(y) * p.out_w + x;
      for (int f = 0; f < kGlcmFeatureCount; ++f) pixel[f * p.plane_stride] += features[f];
    }
    __syncwarp();
  }
}

__global__ void kernel_glcm_avg_divide(float* data, int n, int n_planes, float factor) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  for (int p = 0; p < n_planes; ++p) data[static_cast<long long>(p) * n + i] *= factor;
}

// Dynamic shared memory beyond the default 48 KiB must be allowed per
// kernel, up to the device's opt-in limit; blocks whose four warps' counters
// exceed that limit (more than 64 levels on sm_75 and some later parts) run
// with fewer warps each.
int warps_per_block(std::size_t warp_bytes) {
  int device = 0;
  int optin = 0;
  cudaGetDevice(&device);
  cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, device);
  const std::size_t limit = std::max<std::size_t>(kDefaultSharedBytes, optin);
  int warps = kWarpsPerBlock;
  while (warps > 1 && warps * warp_bytes > limit) warps /= 2;
  if (warps * warp_bytes > kDefaultSharedBytes) {
    cudaFuncSetAttribute(kernel_glcm, cudaFuncAttributeMaxDynamicSharedMemorySize,
                         static_cast<int>(limit));
  }
  return warps;
}

}  // namespace

void cuda_launch_glcm(const float* in, float* out, const GlcmParams& params, void* cuda_stream) {
  const std::size_t warp_bytes = 4ull * params.levels * params.levels;
  const int warps = warps_per_block(warp_bytes);
  const dim3 grid((params.out_w + warps - 1) / warps, std::min(params.out_h, kMaxGridRows));
  kernel_glcm<<<grid, 32 * warps, warps * warp_bytes, static_cast<cudaStream_t>(cuda_stream)>>>(
      in, out, params);
}

void cuda_launch_glcm_avg_divide(float* data, int n, int n_planes, float factor,
                                 void* cuda_stream) {
  const unsigned grid = (static_cast<unsigned>(n) + kDivideBlock - 1) / kDivideBlock;
  kernel_glcm_avg_divide<<<grid, kDivideBlock, 0, static_cast<cudaStream_t>(cuda_stream)>>>(
      data, n, n_planes, factor);
}

}  // namespace velmorin
