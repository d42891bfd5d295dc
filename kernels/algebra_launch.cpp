/*
 * Routes the raster algebra and mask launches to the host kernels or the CUDA kernels, as
 * launch_on decides from the stream; the host branch gets the device::Stream, the CUDA branch a
 * native handle.
 */
#include "kernels/algebra.h"
#include "kernels/algebra_backends.h"
#include "kernels/launch_dispatch.h"

namespace velmorin {

void launch_raster_algebra(const Instruction* program, int count, const float* const* band_table,
                           float* out, std::uint64_t n, device::Stream* stream) {
  launch_on(
      stream,
      [&](device::Stream* s) { host_launch_raster_algebra(program, count, band_table, out, n, s); },
      [&](auto native) { cuda_launch_raster_algebra(program, count, band_table, out, n, native); });
}

void launch_apply_mask(float* data, std::uint64_t n, int width, const GpuSpanRow* rows,
                       device::Stream* stream) {
  // An empty raster or a null span table returns before either backend is reached; the algebra
  // launch has no such check.
  if (n == 0 || rows == nullptr) return;
  launch_on(
      stream, [&](device::Stream* s) { host_launch_apply_mask(data, n, width, rows, s); },
      [&](auto native) { cuda_launch_apply_mask(data, n, width, rows, native); });
}

}  // namespace velmorin
