// The CUDA backend: thin wrappers over the CUDA runtime.
#include <cuda_runtime.h>

#include <string>

#include "device/backend.h"

namespace velmorin::device {
namespace cuda_ops {

// Every wrapper below passes its runtime call through here, so any non-success code becomes
// throw_error with the runtime's own description.
void check(cudaError_t code) {
  if (code != cudaSuccess) throw_error(cudaGetErrorString(code));
}

// A null handle stays null, which the runtime takes as the default stream.
cudaStream_t as_stream(void* stream) { return static_cast<cudaStream_t>(stream); }

cudaMemcpyKind as_kind(CopyKind kind) {
  switch (kind) {
    case CopyKind::HostToDevice: return cudaMemcpyHostToDevice;
    case CopyKind::DeviceToHost: return cudaMemcpyDeviceToHost;
    case CopyKind::DeviceToDevice: return cudaMemcpyDeviceToDevice;
    case CopyKind::HostToHost: return cudaMemcpyHostToHost;
    // Default, and any value outside the listed cases, becomes cudaMemcpyDefault, where the
    // runtime infers the direction from the pointers.
    case CopyKind::Default: break;
  }
  return cudaMemcpyDefault;
}

// Each device-layer flag maps to its runtime flag and the two may be combined; other bits of flags
// are ignored.
void* host_alloc(std::size_t bytes, unsigned flags) {
  unsigned cuda_flags = cudaHostAllocDefault;
  if (flags & kHostMapped) cuda_flags |= cudaHostAllocMapped;
  if (flags & kHostWriteCombined) cuda_flags |= cudaHostAllocWriteCombined;
  void* p = nullptr;
  check(cudaHostAlloc(&p, bytes, cuda_flags));
  return p;
}

void host_free(void* p) { check(cudaFreeHost(p)); }

void* host_device_alias(void* host_ptr) {
  void* alias = nullptr;
  // The runtime requires 0 for the flags argument; memory not allocated as mapped makes this call
  // fail, so check throws.
  check(cudaHostGetDevicePointer(&alias, host_ptr, 0));
  return alias;
}

void* device_alloc(std::size_t bytes) {
  void* p = nullptr;
  check(cudaMalloc(&p, bytes));
  return p;
}

void device_free(void* p) { check(cudaFree(p)); }

void copy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
  check(cudaMemcpy(dst, src, bytes, as_kind(kind)));
}

void copy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind, void* stream) {
  check(cudaMemcpyAsync(dst, src, bytes, as_kind(kind), as_stream(stream)));
}

void fill(void* dst, int byte_value, std::size_t bytes) {
  check(cudaMemset(dst, byte_value, bytes));
}

void fill_async(void* dst, int byte_value, std::size_t bytes, void* stream) {
  check(cudaMemsetAsync(dst, byte_value, bytes, as_stream(stream)));
}

// Single-channel 32-bit float elements; width and height count elements, not bytes.
void* array_create(std::size_t width, std::size_t height) {
  cudaChannelFormatDesc format = cudaCreateChannelDesc<float>();
  cudaArray_t array = nullptr;
  check(cudaMallocArray(&array, &format, width, height));
  return array;
}

void array_free(void* array) { check(cudaFreeArray(static_cast<cudaArray_t>(array))); }

void copy_to_array(const Array2D& array, std::size_t dst_x, std::size_t dst_y, const float* src,
                   std::size_t src_pitch, std::size_t width, std::size_t height, CopyKind kind,
                   void* stream, bool async) {
  auto* native = static_cast<cudaArray_t>(array.native);
  // The runtime takes the column offset and row width in bytes but the row offset and height in
  // rows, so dst_x = 8 becomes 32 bytes and width = 100 becomes 400.
  const std::size_t x_bytes = dst_x * sizeof(float);
  const std::size_t row_bytes = width * sizeof(float);
  // The asynchronous variant is ordered on the given stream; the synchronous one ignores stream.
  if (async) {
    check(cudaMemcpy2DToArrayAsync(native, x_bytes, dst_y, src, src_pitch, row_bytes, height,
                                   as_kind(kind), as_stream(stream)));
  } else {
    check(cudaMemcpy2DToArray(native, x_bytes, dst_y, src, src_pitch, row_bytes, height,
                              as_kind(kind)));
  }
}

// Clamp addressing on both axes, unnormalised coordinates and element reads mean a fetch at x
// returns stored floats directly, with x running over [0, width) texels.
Texture texture_create(const Array2D& array, Filter filter) {
  cudaResourceDesc resource{};
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = static_cast<cudaArray_t>(array.native);
  cudaTextureDesc texture{};
  texture.addressMode[0] = cudaAddressModeClamp;
  texture.addressMode[1] = cudaAddressModeClamp;
  texture.filterMode = filter == Filter::Linear ? cudaFilterModeLinear : cudaFilterModePoint;
  texture.readMode = cudaReadModeElementType;
  texture.normalizedCoords = 0;
  cudaTextureObject_t object = 0;
  check(cudaCreateTextureObject(&object, &resource, &texture, nullptr));
  return object;
}

void texture_destroy(Texture texture) { check(cudaDestroyTextureObject(texture)); }

void* stream_create() {
  cudaStream_t stream = nullptr;
  check(cudaStreamCreate(&stream));
  return stream;
}

void stream_destroy(void* stream) { check(cudaStreamDestroy(as_stream(stream))); }

void stream_synchronize(void* stream) { check(cudaStreamSynchronize(as_stream(stream))); }

MemInfo mem_info() {
  MemInfo info{};
  check(cudaMemGetInfo(&info.free_bytes, &info.total_bytes));
  return info;
}

std::string error_string(int code) { return cudaGetErrorString(static_cast<cudaError_t>(code)); }

}  // namespace cuda_ops

// A function-local static, so the table is built once, on first use, with thread-safe
// initialisation.
const BackendOps& cuda_backend_ops() {
  // By name, so that no two entries of one type can change places unnoticed.
  static const BackendOps table{
      .host_alloc = cuda_ops::host_alloc,
      .host_free = cuda_ops::host_free,
      .host_device_alias = cuda_ops::host_device_alias,
      .device_alloc = cuda_ops::device_alloc,
      .device_free = cuda_ops::device_free,
      .copy = cuda_ops::copy,
      .copy_async = cuda_ops::copy_async,
      .fill = cuda_ops::fill,
      .fill_async = cuda_ops::fill_async,
      .array_create = cuda_ops::array_create,
      .array_free = cuda_ops::array_free,
      .copy_to_array = cuda_ops::copy_to_array,
      .texture_create = cuda_ops::texture_create,
      .texture_destroy = cuda_ops::texture_destroy,
      .stream_create = cuda_ops::stream_create,
      .stream_destroy = cuda_ops::stream_destroy,
      .stream_synchronize = cuda_ops::stream_synchronize,
      .mem_info = cuda_ops::mem_info,
      .error_string = cuda_ops::error_string,
  };
  return table;
}

// Fills reason on every path; true once the runtime reports at least one device, naming device 0.
bool cuda_device_present(std::string& reason) {
  int count = 0;
  cudaError_t code = cudaGetDeviceCount(&count);
  // Failing to count devices, for example without a usable driver, yields false with the runtime's
  // description.
  if (code != cudaSuccess) {
    reason = std::string("CUDA runtime: ") + cudaGetErrorString(code);
    return false;
  }
  if (count < 1) {
    reason = "CUDA runtime: no CUDA-capable device is detected";
    return false;
  }
  cudaDeviceProp properties{};
  code = cudaGetDeviceProperties(&properties, 0);
  // If device 0's properties cannot be read, the result is still true and the reason carries the
  // error text instead of the name.
  reason = std::string("CUDA device 0: ") +
           (code == cudaSuccess ? properties.name : cudaGetErrorString(code));
  return true;
}

}  // namespace velmorin::device
