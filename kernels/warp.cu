// CUDA kernel of the warp: the control grids are staged in shared memory once
// per block, each thread interpolates its source position from them and
// samples every band's texture there.
#include <cuda_runtime.h>

#include "kernels/warp_backends.h"
#include "kernels/warp_math.h"

namespace velmorin {
namespace {

// grid_x at bytes 0 to 4,095, grid_y at 4,096 to 8,191.
constexpr unsigned kGridBytes = 2 * kWarpGridPoints * sizeof(float);

__global__ void kernel_warp(WarpArgs args, int first_row) {
  extern __shared__ float smem[];
  float* grid_x = smem;
  float* grid_y = smem + kWarpGridPoints;
  // Every thread takes part in the load, also those outside the block.
  const int threads = blockDim.x * blockDim.y;
  for (int k = threadIdx.y * blockDim.x + threadIdx.x; k < kWarpGridPoints; k += threads) {
    grid_x[k] = args.grid_x[k];
    grid_y[k] = args.grid_y[k];
  }
  __syncthreads();

  const int bx = blockIdx.x * kWarpTile + threadIdx.x;
  const int by = first_row + blockIdx.y * kWarpTile + threadIdx.y;
  if (bx >= args.block.width || by >= args.block.height) return;
  const long long x = static_cast<long long>(args.block.col0) + bx;
  const long long y = static_cast<long long>(args.block.row0) + by;
  if (x < 0 || x >= args.dst_w || y < 0 || y >= args.dst_h) return;

  const WarpSample sample =
      warp_sample(grid_x, grid_y, warp_axis(bx, args.block.width), warp_axis(by, args.block.height),
                  warp_window(args.src_w, args.src_h));
  float* pixel = args.out + static_cast<unsigned long long>(y) * args.dst_w + x;
  for (int b = 0; b < args.n_bands; ++b) {
    pixel[b * args.plane_stride] =
        sample.inside ? tex2D<float>(args.textures[b], sample.x, sample.y) : args.nodata;
  }
}

}  // namespace

void cuda_launch_warp(const WarpArgs& args, int first_row, int rows, void* cuda_stream) {
  const unsigned tile = kWarpTile;
  const dim3 grid((static_cast<unsigned>(args.block.width) + tile - 1) / tile,
                  (static_cast<unsigned>(rows) + tile - 1) / tile, 1);
  const dim3 block(kWarpTile, kWarpTile, 1);
  kernel_warp<<<grid, block, kGridBytes, static_cast<cudaStream_t>(cuda_stream)>>>(args, first_row);
}

}  // namespace velmorin
