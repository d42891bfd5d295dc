// CUDA terrain kernel: one thread per output pixel; each 32 x 16 block
// stages its pixels with a one-pixel border in shared memory once, and every
// metric of a pixel comes from the same nine values.
#include <cuda_runtime.h>

#include "kernels/terrain_backends.h"
#include "kernels/terrain_math.h"

namespace velmorin {
namespace {

constexpr int kBlockX = 32;
constexpr int kBlockY = 16;
constexpr int kTileX = kBlockX + 2;
constexpr int kTileY = kBlockY + 2;
constexpr int kTileFloats = kTileX * kTileY;  // 612
constexpr int kBlockThreads = kBlockX * kBlockY;
// Requested at launch beside the static tile, as the launch contract fixes.
constexpr unsigned kDynamicSharedBytes = kTileFloats * sizeof(float);  // 2,448

__device__ inline int clamp_index(int v, int hi) { return min(max(v, 0), hi); }

__global__ void kernel_terrain(const float* __restrict__ in, float* __restrict__ out, int in_w,
                               int in_h, int out_w, int out_h, std::uint32_t metric_mask,
                               float cell_x, float cell_y, float sun_azimuth, float sun_altitude,
                               bool zevenbergen, int unit, unsigned long long plane_stride) {
  __shared__ float tile[kTileY][kTileX];
  const int t = threadIdx.y * kBlockX + threadIdx.x;
  for (int e = t; e < kTileFloats; e += kBlockThreads) {
    const int i = e / kTileX;
    const int j = e % kTileX;
    const int row = clamp_index(kBlockY * blockIdx.y + i, in_h - 1);
    const int column = clamp_index(kBlockX * blockIdx.x - 1 + j, in_w - 1);
    tile[i][j] = __ldg(in + static_cast<unsigned long long>(row) * in_w + column);
  }
  __syncthreads();
  const int x = kBlockX * blockIdx.x + threadIdx.x;
  const int y = kBlockY * blockIdx.y + threadIdx.y;
  if (x >= out_w || y >= out_h) return;

  const int tx = threadIdx.x;
  const TerrainWindow w = terrain_window(tile[threadIdx.y], tile[threadIdx.y + 1],
                                         tile[threadIdx.y + 2], tx, tx + 1, tx + 2);
  const TerrainConstants c =
      terrain_constants(cell_x, cell_y, sun_azimuth, sun_altitude, zevenbergen, unit);
  const unsigned long long pixel = static_cast<unsigned long long>(y) * out_w + x;
  unsigned long long plane = 0;
#pragma unroll
  for (int k = 0; k < kTerrainMetricCount; ++k) {
    const std::uint32_t bit = 1u << k;
    if ((metric_mask & bit) == 0) continue;
    visit_terrain_metric(bit, [&](auto metric) {
      out[plane * plane_stride + pixel] = terrain_value(metric, w, c);
    });
    ++plane;
  }
}

}  // namespace

void cuda_launch_terrain_kernel(const float* in, float* out, int in_w, int in_h, int out_w,
                                int out_h, std::uint32_t metric_mask, float cell_x, float cell_y,
                                float sun_azimuth, float sun_altitude, bool zevenbergen, int unit,
                                std::uint64_t plane_stride, void* cuda_stream) {
  const dim3 grid((out_w + kBlockX - 1) / kBlockX, (out_h + kBlockY - 1) / kBlockY, 1);
  const dim3 block(kBlockX, kBlockY, 1);
  kernel_terrain<<<grid, block, kDynamicSharedBytes, static_cast<cudaStream_t>(cuda_stream)>>>(
      in, out, in_w, in_h, out_w, out_h, metric_mask, cell_x, cell_y, sun_azimuth, sun_altitude,
      zevenbergen, unit, plane_stride);
}

}  // namespace velmorin
