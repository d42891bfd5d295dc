// The two implementations behind the warp launcher.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "kernels/warp.h"

namespace velmorin {

// Threads of a CUDA block are kWarpTile x kWarpTile pixels; one grid holds at
// most 65,535 block rows, so one launch covers at most kWarpLaunchRows rows.
constexpr int kWarpTile = 16;
constexpr int kWarpLaunchRows = 65535 * kWarpTile;

// The arguments of launch_warp_kernel, as the kernels take them.
struct WarpArgs {
  const float* grid_x;
  const float* grid_y;
  const device::Texture* textures;
  float* out;
  int src_w;
  int src_h;
  int dst_w;
  int dst_h;
  WarpBlock block;
  int n_bands;
  float nodata;
  std::uint64_t plane_stride;
};

// Warps block rows first_row .. first_row + rows - 1 (rows >= 1, at most
// kWarpLaunchRows); block width and n_bands are at least 1.
void host_launch_warp(const WarpArgs& args, int first_row, int rows, device::Stream* stream);

// cuda_stream is the cudaStream_t of the stream (null: the default stream);
// defined only in builds with CUDA.
void cuda_launch_warp(const WarpArgs& args, int first_row, int rows, void* cuda_stream);

}  // namespace velmorin
