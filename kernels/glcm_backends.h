// The two implementations behind the GLCM launchers. The launchers hand
// over only configurations that run (glcm_launch_runs).
#pragma once

#include "device/device.h"
#include "kernels/glcm_math.h"

namespace velmorin {

void host_launch_glcm(const float* in, float* out, const GlcmParams& params,
                      device::Stream* stream);
void host_launch_glcm_avg_divide(float* data, int n, int n_planes, float factor,
                                 device::Stream* stream);

// cuda_stream is the cudaStream_t of the stream (null: the default stream);
// defined only in builds with CUDA.
void cuda_launch_glcm(const float* in, float* out, const GlcmParams& params, void* cuda_stream);
void cuda_launch_glcm_avg_divide(float* data, int n, int n_planes, float factor,
                                 void* cuda_stream);

}  // namespace velmorin
