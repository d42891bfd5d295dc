/*
 * Splits the block's rows into launches of at most kWarpLaunchRows rows, each sent through
 * launch_on to the host or CUDA backend on the caller's stream in row order; an empty block or no
 * bands launches nothing.
 */
#include <algorithm>
#include <cstdint>

#include "kernels/launch_dispatch.h"
#include "kernels/warp.h"
#include "kernels/warp_backends.h"

namespace velmorin {

void launch_warp_kernel(const float* grid_x, const float* grid_y, const device::Texture* textures,
                        float* out, int src_w, int src_h, int dst_w, int dst_h, WarpBlock block,
                        int n_bands, float nodata, std::uint64_t plane_stride,
                        device::Stream* stream) {
  if (block.width < 1 || block.height < 1 || n_bands < 1) return;
  const WarpArgs args{grid_x, grid_y, textures, out, src_w, src_h, dst_w, dst_h, block,
                      n_bands, nodata, plane_stride};
  // first is 64-bit so that adding kWarpLaunchRows near a height of INT_MAX cannot overflow;
  // 2,000,000 rows give launches of 1,048,560 and 951,440 rows.
  for (std::int64_t first = 0; first < block.height; first += kWarpLaunchRows) {
    const int first_row = static_cast<int>(first);
    const int rows = static_cast<int>(std::min<std::int64_t>(kWarpLaunchRows, block.height - first));
    launch_on(
        stream, [&](device::Stream* s) { host_launch_warp(args, first_row, rows, s); },
        [&](auto native) { cuda_launch_warp(args, first_row, rows, native); });
  }
}

}  // namespace velmorin
