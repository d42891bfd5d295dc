/*
 * Packs the focal launcher's arguments into one FocalLaunch and passes it to the host or CUDA
 * backend that launch_on picks for the stream.
 */
#include "kernels/focal.h"
#include "kernels/focal_backends.h"
#include "kernels/launch_dispatch.h"

namespace velmorin {

void launch_focal_kernel(const float* in, float* out, std::int32_t in_w, std::int32_t in_h,
                         std::int32_t out_w, std::int32_t out_h, std::int32_t radius,
                         std::int32_t stat, std::int32_t circle, bool clamp_border,
                         std::int32_t first_image_row, std::int32_t image_height,
                         device::Stream* stream) {
  // An empty output returns before anything is queued.
  if (out_w <= 0 || out_h <= 0) return;  // no grid to launch
  const FocalEdges edges{clamp_border ? 1 : 0, first_image_row, image_height};
  // The host backend copies this struct into its queued task, so these locals need not outlive the
  // call.
  const FocalLaunch launch{in, out, in_w, in_h, out_w, out_h, radius, stat, circle, edges};
  launch_on(
      stream, [&](device::Stream* s) { host_launch_focal_kernel(launch, s); },
      [&](auto native) { cuda_launch_focal_kernel(launch, native); });
}

}  // namespace velmorin
