// The two implementations behind the terrain launcher; the arguments are
// those of launch_terrain_kernel.
#pragma once

#include <cstdint>

#include "device/device.h"

namespace velmorin {

void host_launch_terrain_kernel(const float* in, float* out, int in_w, int in_h, int out_w,
                                int out_h, std::uint32_t metric_mask, float cell_x, float cell_y,
                                float sun_azimuth, float sun_altitude, bool zevenbergen, int unit,
                                std::uint64_t plane_stride, device::Stream* stream);

// cuda_stream is the cudaStream_t of the stream (null: the default stream);
// defined only in builds with CUDA.
void cuda_launch_terrain_kernel(const float* in, float* out, int in_w, int in_h, int out_w,
                                int out_h, std::uint32_t metric_mask, float cell_x, float cell_y,
                                float sun_azimuth, float sun_altitude, bool zevenbergen, int unit,
                                std::uint64_t plane_stride, void* cuda_stream);

}  // namespace velmorin
