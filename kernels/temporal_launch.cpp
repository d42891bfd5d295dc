#include "kernels/launch_dispatch.h"
#include "kernels/temporal.h"
#include "kernels/temporal_backends.h"

namespace velmorin {

// A pixel count of 0 would be a grid of no blocks, which a GPU refuses.
void launch_temporal_kernel(const float* const* scene_table, float* out, std::uint64_t pixel_count,
                            std::int32_t n, std::int32_t op, std::int32_t t0, std::int32_t t1,
                            const float* times, float denominator, device::Stream* stream) {
  if (pixel_count == 0) return;
  const TemporalLaunch launch{scene_table, out, pixel_count, n, op, t0, t1, times, denominator};
  launch_on(
      stream, [&](device::Stream* s) { host_launch_temporal_kernel(launch, s); },
      [&](auto native) { cuda_launch_temporal_kernel(launch, native); });
}

}  // namespace velmorin
