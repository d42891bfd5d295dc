// The two implementations behind the temporal launcher.
#pragma once

#include <cstdint>

#include "device/device.h"

namespace velmorin {

// The launcher's arguments, as it received them.
struct TemporalLaunch {
  const float* const* scene_table;
  float* out;
  std::uint64_t pixel_count;
  std::int32_t n;
  std::int32_t op;
  std::int32_t t0;
  std::int32_t t1;
  const float* times;
  float denominator;
};

void host_launch_temporal_kernel(const TemporalLaunch& launch, device::Stream* stream);

// cuda_stream is the cudaStream_t of the stream (null: the default stream);
// defined only in builds with CUDA.
void cuda_launch_temporal_kernel(const TemporalLaunch& launch, void* cuda_stream);

}  // namespace velmorin
