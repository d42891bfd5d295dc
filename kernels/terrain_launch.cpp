/*
 * Refuses output shapes a GPU grid cannot launch, then passes the terrain arguments unchanged to
 * the host or CUDA backend that launch_on picks for the stream.
 */
#include "kernels/terrain.h"
#include "kernels/launch_dispatch.h"
#include "kernels/terrain_backends.h"

namespace velmorin {

// kTerrainMaxRows is 65,535 x 16 = 1,048,576, so that many output rows still launch, while one
// more returns without running or reporting anything.
void launch_terrain_kernel(const float* in, float* out, int in_w, int in_h, int out_w, int out_h,
                           std::uint32_t metric_mask, float cell_x, float cell_y,
                           float sun_azimuth, float sun_altitude, bool zevenbergen, int unit,
                           std::uint64_t plane_stride, device::Stream* stream) {
  // Configurations a GPU refuses to launch; the host backend refuses them too.
  if (out_w <= 0 || out_h <= 0 || out_h > kTerrainMaxRows) return;
  // metric_mask goes on whole; the host backend masks it with kAllTerrainMetrics itself.
  launch_on(
      stream,
      [&](device::Stream* s) {
        host_launch_terrain_kernel(in, out, in_w, in_h, out_w, out_h, metric_mask, cell_x, cell_y,
                                   sun_azimuth, sun_altitude, zevenbergen, unit, plane_stride, s);
      },
      [&](auto native) {
        cuda_launch_terrain_kernel(in, out, in_w, in_h, out_w, out_h, metric_mask, cell_x, cell_y,
                                   sun_azimuth, sun_altitude, zevenbergen, unit, plane_stride,
                                   native);
      });
}

}  // namespace velmorin
