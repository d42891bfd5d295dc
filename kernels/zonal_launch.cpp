#include "kernels/launch_dispatch.h"
#include "kernels/zonal.h"
#include "kernels/zonal_backends.h"

namespace velmorin {

// n = 0 would be a grid of no blocks, which a GPU refuses.
void launch_zonal_reduction(const float* values, const std::uint16_t* zones, std::uint64_t n,
                            ZoneCount* count, double* sum, double* sum_squares, float* minimum,
                            float* maximum, std::int32_t n_zones, device::Stream* stream) {
  if (n == 0) return;
  const ZonalLaunch launch{values, zones, n, count, sum, sum_squares, minimum, maximum, n_zones};
  launch_on(
      stream, [&](device::Stream* s) { host_launch_zonal_reduction(launch, s); },
      [&](auto native) { cuda_launch_zonal_reduction(launch, native); });
}

}  // namespace velmorin
