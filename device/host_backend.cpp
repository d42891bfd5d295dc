// The host backend's table of operations: streams here, memory and textures in
// host_memory.cpp and host_texture.cpp.
#include "device/host_backend.h"

#include <utility>

#include "device/backend.h"
#include "device/host_ops.h"
#include "device/host_stream.h"

namespace velmorin::device {
namespace host_ops {

void* stream_create() { return new HostStream; }
void stream_destroy(void* stream) { delete static_cast<HostStream*>(stream); }
void stream_synchronize(void* stream) { HostStream::of(stream).synchronize(); }

// The CUDA runtime's words for the codes this backend raises.
std::string error_string(int code) {
  switch (code) {
    case 0: return "no error";
    case 1: return kInvalidArgument;
    case 2: return kOutOfMemory;
    case 12: return "invalid pitch argument";
    case 700: return kIllegalAddress;
    case 716: return kMisalignedAddress;
    default: return "unrecognized error code";
  }
}

}  // namespace host_ops

void host_enqueue(Stream* stream, std::function<void()> work) {
  HostStream::of(native_stream(stream)).enqueue(std::move(work));
}

const BackendOps& host_backend_ops() {
  // By name, so that no two entries of one type can change places unnoticed.
  static const BackendOps table{
      .host_alloc = host_ops::host_alloc,
      .host_free = host_ops::host_free,
      .host_device_alias = host_ops::host_device_alias,
      .device_alloc = host_ops::device_alloc,
      .device_free = host_ops::device_free,
      .copy = host_ops::copy,
      .copy_async = host_ops::copy_async,
      .fill = host_ops::fill,
      .fill_async = host_ops::fill_async,
      .array_create = host_ops::array_create,
      .array_free = host_ops::array_free,
      .copy_to_array = host_ops::copy_to_array,
      .texture_create = host_ops::texture_create,
      .texture_destroy = host_ops::texture_destroy,
      .stream_create = host_ops::stream_create,
      .stream_destroy = host_ops::stream_destroy,
      .stream_synchronize = host_ops::stream_synchronize,
      .mem_info = host_ops::mem_info,
      .error_string = host_ops::error_string,
  };
  return table;
}

}  // namespace velmorin::device
