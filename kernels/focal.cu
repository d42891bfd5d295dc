// CUDA kernels of focal statistics: seven instances that stage a block's
// window pixels in shared memory, and a generic kernel reading global memory.
#include <cuda_runtime.h>

#include "kernels/focal_backends.h"
#include "kernels/focal_math.h"

namespace velmorin {
namespace {

constexpr int kBlockW = 32;
constexpr int kBlockH = 8;
constexpr unsigned kMaxGridRows = 65535;

// A window pixel, NaN when the position is left out of the window.
__device__ inline float source_value(const float* __restrict__ in, int row, int col, int in_w,
                                     int in_h, const FocalEdges& edges) {
  const long long index = focal_source_index(row, col, in_w, in_h, edges);
  return index < 0 ? NAN : __ldg(in + index);
}

// The single-precision pass over the window values in window order
// (Welford's running mean and M2).
struct WindowPass {
  FocalSummary<float> s;
  __device__ void add(float v) {
    s.n += 1.0f;
    s.sum += v;
    if (v < s.lo) s.lo = v;
    if (v > s.hi) s.hi = v;
    const float delta = v - s.mean;
    s.mean += delta / s.n;
    s.m2 = fmaf(delta, v - s.mean, s.m2);
  }
};

// Calls use(v) for each value v of the window in window order; read(dx, dy)
// yields the value at an offset, NaN when it is left out.
template <class Read, class Use>
__device__ inline void for_each_window_value(int radius, int circle, Read read, Use use) {
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      if (!in_focal_shape(dx, dy, radius, circle)) continue;
      const float v = read(dx, dy);
      if (is_window_value(v)) use(v);
    }
  }
}

// The histogram median over the window of a finished pass.
template <class Read>
__device__ float median_by_histogram(int radius, int circle, Read read,
                                     const FocalSummary<float>& s) {
  const float range = s.hi - s.lo;
  if (range < 1e-10f) return flushed(s.lo);
  unsigned histogram[kFocalHistogramBins];
  for (int b = 0; b < kFocalHistogramBins; ++b) histogram[b] = 0;
  for_each_window_value(radius, circle, read,
                        [&](float v) { ++histogram[median_bin(v, s.lo, range)]; });
  const unsigned k = (static_cast<unsigned>(s.n) + 1) / 2;
  unsigned running = 0;
  for (int b = 0; b < kFocalHistogramBins; ++b) {
    running += histogram[b];
    if (running >= k) return median_bin_centre(s.lo, range, b);
  }
  return 0.0f;
}

template <class Read>
__device__ float window_result(int radius, int stat, int circle, Read read) {
  WindowPass pass;
  for_each_window_value(radius, circle, read, [&](float v) { pass.add(v); });
  if (stat != kFocalMedian) return focal_statistic(stat, pass.s);
  if (pass.s.n == 0) return NAN;
  return median_by_histogram(radius, circle, read, pass.s);
}

// Block rows beyond the grid's 65,535 are taken by the same blocks in turn.
__device__ inline int block_rows(int out_h) { return (out_h + kBlockH - 1) / kBlockH; }

template <int R>
__global__ void kernel_focal(const float* __restrict__ in, float* __restrict__ out, int in_w,
                             int in_h, int out_w, int out_h, int stat, int circle,
                             FocalEdges edges) {
  constexpr int kTileW = kBlockW + 2 * R;
  constexpr int kTileH = kBlockH + 2 * R;
  extern __shared__ float tile[];
  const int t = threadIdx.y * kBlockW + threadIdx.x;
  const int tile_col0 = static_cast<int>(blockIdx.x) * kBlockW - R;
  const int x = static_cast<int>(blockIdx.x) * kBlockW + threadIdx.x;
  for (int by = blockIdx.y; by < block_rows(out_h); by += gridDim.y) {
    __syncthreads();  // the previous block row's reads of the tile are done
    for (int e = t; e < kTileW * kTileH; e += kBlockW * kBlockH) {
      const int i = e / kTileW;
      const int j = e % kTileW;
      tile[e] = source_value(in, kBlockH * by + i, tile_col0 + j, in_w, in_h, edges);
    }
    __syncthreads();
    const int y = by * kBlockH + threadIdx.y;
    if (x >= out_w || y >= out_h) continue;
    const float* centre = tile + (threadIdx.y + R) * kTileW + threadIdx.x + R;
    float result;
    if (R == 1 && stat == kFocalMedian) {
      float v[9];
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) v[(dy + 1) * 3 + dx + 1] = centre[dy * kTileW + dx];
      }
      result = median_of_nine(v);
    } else {
      result =
          window_result(R, stat, circle, [&](int dx, int dy) { return centre[dy * kTileW + dx]; });
    }
    out[static_cast<long long>(y) * out_w + x] = result;
  }
}

__global__ void kernel_focal_generic(const float* __restrict__ in, float* __restrict__ out,
                                     int in_w, int in_h, int out_w, int out_h, int radius, int stat,
                                     int circle, FocalEdges edges) {
  const int x = static_cast<int>(blockIdx.x) * kBlockW + threadIdx.x;
  for (int by = blockIdx.y; by < block_rows(out_h); by += gridDim.y) {
    const int y = by * kBlockH + threadIdx.y;
    if (x >= out_w || y >= out_h) continue;
    const int centre_row = y + radius;
    out[static_cast<long long>(y) * out_w + x] =
        window_result(radius, stat, circle, [&](int dx, int dy) {
          return source_value(in, centre_row + dy, x + dx, in_w, in_h, edges);
        });
  }
}

template <int R>
void launch_tiled(const FocalLaunch& l, dim3 grid, cudaStream_t stream) {
  const size_t shared = sizeof(float) * (kBlockW + 2 * R) * (kBlockH + 2 * R);
  kernel_focal<R><<<grid, dim3(kBlockW, kBlockH, 1), shared, stream>>>(
      l.in, l.out, l.in_w, l.in_h, l.out_w, l.out_h, l.stat, l.circle, l.edges);
}

}  // namespace

void cuda_launch_focal_kernel(const FocalLaunch& l, void* cuda_stream) {
  const auto stream = static_cast<cudaStream_t>(cuda_stream);
  const unsigned rows = (static_cast<unsigned>(l.out_h) + kBlockH - 1) / kBlockH;
  const dim3 grid((l.out_w + kBlockW - 1) / kBlockW, rows < kMaxGridRows ? rows : kMaxGridRows, 1);
  switch (l.radius) {
    case 1: return launch_tiled<1>(l, grid, stream);
    case 2: return launch_tiled<2>(l, grid, stream);
    case 3: return launch_tiled<3>(l, grid, stream);
    case 5: return launch_tiled<5>(l, grid, stream);
    case 7: return launch_tiled<7>(l, grid, stream);
    case 10: return launch_tiled<10>(l, grid, stream);
    case 15: return launch_tiled<15>(l, grid, stream);
    default:
      kernel_focal_generic<<<grid, dim3(kBlockW, kBlockH, 1), 0, stream>>>(
          l.in, l.out, l.in_w, l.in_h, l.out_w, l.out_h, l.radius, l.stat, l.circle, l.edges);
  }
}

}  // namespace velmorin
