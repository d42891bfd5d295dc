#include "device/backend.h"
#include "kernels/algebra.h"
#include "kernels/algebra_backends.h"

namespace velmorin {

void launch_raster_algebra(const Instruction* program, int count, const float* const* band_table,
                           float* out, std::uint64_t n, device::Stream* stream) {
#if VELMORIN_WITH_CUDA
  if (device::stream_backend(stream) == device::Backend::Cuda) {
    cuda_launch_raster_algebra(program, count, band_table, out, n, device::native_stream(stream));
    return;
  }
#endif
  host_launch_raster_algebra(program, count, band_table, out, n, stream);
}

void launch_apply_mask(float* data, std::uint64_t n, int width, const GpuSpanRow* rows,
                       device::Stream* stream) {
  if (n == 0 || rows == nullptr) return;
#if VELMORIN_WITH_CUDA
  if (device::stream_backend(stream) == device::Backend::Cuda) {
    cuda_launch_apply_mask(data, n, width, rows, device::native_stream(stream));
    return;
  }
#endif
  host_launch_apply_mask(data, n, width, rows, stream);
}

}  // namespace velmorin
