/*
 * Checks GLCM launch arguments on the calling thread, then hands the work to the host or CUDA
 * implementation that matches the stream's backend. Arguments are packed into one GlcmParams
 * first, and a rejected configuration returns without enqueuing anything.
 */
#include "kernels/glcm.h"
#include "kernels/glcm_backends.h"
#include "kernels/launch_dispatch.h"

namespace velmorin {

void launch_glcm_kernel(const float* in, float* out, int in_w, int in_h, const GlcmRows& rows,
                        int out_w, int out_h, int window, int levels, float val_min, float val_max,
                        int dx, int dy, std::uint64_t plane_stride, bool log_scale,
                        device::Stream* stream) {
  // An empty or NaN range keeps the unscaled values.
  const float scale = val_max > val_min ? 1.0f / (val_max - val_min) : 1.0f;
  // val_max travels only as scale; for example, val_min 0 and val_max 50 give scale 0.02.
  const GlcmParams params{in_w,   in_h,    rows,  out_w, out_h, window, levels,
                          val_min, scale, dx,    dy,    plane_stride, log_scale};
  if (!glcm_launch_runs(params)) return;
  launch_on(
      stream, [&](device::Stream* s) { host_launch_glcm(in, out, params, s); },
      [&](auto native) { cuda_launch_glcm(in, out, params, native); });
}

void launch_glcm_avg_divide(float* data, int n, int n_planes, int divisor, device::Stream* stream) {
  if (n < 1 || n_planes < 1) return;
  // The reciprocal is taken once: divisor 4 gives factor 0.25, which each element is multiplied
  // by.
  const float factor = 1.0f / static_cast<float>(divisor);
  launch_on(
      stream, [&](device::Stream* s) { host_launch_glcm_avg_divide(data, n, n_planes, factor, s); },
      [&](auto native) { cuda_launch_glcm_avg_divide(data, n, n_planes, factor, native); });
}

}  // namespace velmorin
