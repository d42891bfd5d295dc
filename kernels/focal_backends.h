// The two implementations behind the focal launcher.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "kernels/focal_math.h"

namespace velmorin {

// The arguments of one launch of the focal kernel.
struct FocalLaunch {
  const float* in;
  float* out;
  std::int32_t in_w;
  std::int32_t in_h;
  std::int32_t out_w;
  std::int32_t out_h;
  std::int32_t radius;
  std::int32_t stat;
  std::int32_t circle;
  FocalEdges edges;
};

void host_launch_focal_kernel(const FocalLaunch& launch, device::Stream* stream);

// cuda_stream is the cudaStream_t of the stream (null: the default stream);
// defined only in builds with CUDA.
void cuda_launch_focal_kernel(const FocalLaunch& launch, void* cuda_stream);

}  // namespace velmorin
