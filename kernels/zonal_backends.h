// The two implementations behind the zonal reduction launcher.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "kernels/zonal.h"

namespace velmorin {

// The launcher's arguments, as it received them.
struct ZonalLaunch {
  const float* values;
  const std::uint16_t* zones;
  std::uint64_t n;
  ZoneCount* count;
  double* sum;
  double* sum_squares;
  float* minimum;
  float* maximum;
  std::int32_t n_zones;
};

void host_launch_zonal_reduction(const ZonalLaunch& launch, device::Stream* stream);

// cuda_stream is the cudaStream_t of the stream (null: the default stream);
// defined only in builds with CUDA.
void cuda_launch_zonal_reduction(const ZonalLaunch& launch, void* cuda_stream);

}  // namespace velmorin
