// The two implementations behind the algebra and mask launchers.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "kernels/records.h"

namespace velmorin {

void host_launch_raster_algebra(const Instruction* program, int count,
                                const float* const* band_table, float* out, std::uint64_t n,
                                device::Stream* stream);
void host_launch_apply_mask(float* data, std::uint64_t n, int width, const GpuSpanRow* rows,
                            device::Stream* stream);

// cuda_stream is the cudaStream_t of the stream (null: the default stream);
// defined only in builds with CUDA.
void cuda_launch_raster_algebra(const Instruction* program, int count,
                                const float* const* band_table, float* out, std::uint64_t n,
                                void* cuda_stream);
void cuda_launch_apply_mask(float* data, std::uint64_t n, int width, const GpuSpanRow* rows,
                            void* cuda_stream);

}  // namespace velmorin
