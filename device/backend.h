// The table of operations each backend fills in. The functions of device.h
// (select_backend.cpp) do the bookkeeping common to both backends: backend
// choice, null handles, the Stream and Array2D records, argument checks.
#pragma once

#include <cstddef>
#include <string>

#include "device/device.h"

namespace velmorin::device {

// The runtime's words for a failed allocation, whichever resource ran out.
constexpr char kOutOfMemory[] = "out of memory";

// native is a cudaStream_t or a host stream; null is the default stream.
struct Stream {
  Backend backend;
  void* native;
};

struct Array2D {
  void* native;
  std::size_t width;
  std::size_t height;
};

struct BackendOps {
  void* (*host_alloc)(std::size_t bytes, unsigned flags);
  void (*host_free)(void* p);
  void* (*host_device_alias)(void* host_ptr);
  void* (*device_alloc)(std::size_t bytes);
  void (*device_free)(void* p);
  void (*copy)(void* dst, const void* src, std::size_t bytes, CopyKind kind);
  void (*copy_async)(void* dst, const void* src, std::size_t bytes, CopyKind kind, void* stream);
  void (*fill)(void* dst, int byte_value, std::size_t bytes);
  void (*fill_async)(void* dst, int byte_value, std::size_t bytes, void* stream);
  void* (*array_create)(std::size_t width, std::size_t height);
  void (*array_free)(void* array);
  // Bounds and pitch are checked by the caller. stream null: synchronous.
  void (*copy_to_array)(const Array2D& array, std::size_t dst_x, std::size_t dst_y,
                        const float* src, std::size_t src_pitch, std::size_t width,
                        std::size_t height, CopyKind kind, void* stream, bool async);
  Texture (*texture_create)(const Array2D& array, Filter filter);
  void (*texture_destroy)(Texture texture);
  void* (*stream_create)();
  void (*stream_destroy)(void* stream);
  void (*stream_synchronize)(void* stream);
  MemInfo (*mem_info)();
  std::string (*error_string)(int code);
};

const BackendOps& host_backend_ops();

#if VELMORIN_WITH_CUDA
const BackendOps& cuda_backend_ops();
// Whether a CUDA device can be used; reason says which or why not.
bool cuda_device_present(std::string& reason);
#endif

// The native handle a launcher passes to its backend (null: default stream).
inline void* native_stream(Stream* stream) { return stream ? stream->native : nullptr; }

}  // namespace velmorin::device
