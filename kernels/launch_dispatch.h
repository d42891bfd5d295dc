// Every launcher runs the implementation of its stream's backend. The CUDA
// implementation is a generic lambda taking the native cudaStream_t, so a
// build without CUDA never instantiates it and needs no CUDA symbol.
#pragma once

#include "device/backend.h"
#include "device/device.h"

namespace velmorin {

template <typename Host, typename Cuda>
void launch_on(device::Stream* stream, Host&& host, [[maybe_unused]] Cuda&& cuda) {
#if VELMORIN_WITH_CUDA
  if (device::stream_backend(stream) == device::Backend::Cuda) {
    cuda(device::native_stream(stream));
    return;
  }
#endif
  host(stream);
}

}  // namespace velmorin
