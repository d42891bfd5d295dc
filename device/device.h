// The device layer: the only door to a GPU. Engines and launchers call these
// functions and nothing else; a CUDA backend forwards them to the CUDA
// runtime, the host backend runs the same work on the CPU with the same
// semantics (in-order asynchronous streams, faults reported at the next wait).
// Every failing call throws std::runtime_error("CUDA error: " + description),
// except the releases (frees and destroys), which never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velmorin::device {

enum class Backend { Host, Cuda };

// The backend chosen for this process. Decided once, at the first call that
// needs it: CUDA when it is built, a device is present and VELMORIN_DEVICE is
// not "host"; otherwise the host backend.
Backend active_backend();
// Why that backend was chosen, for the demo and benchmarks.
std::string backend_reason();

// Opaque handles. A Stream knows which backend made it.
struct Stream;
struct Array2D;
using Texture = std::uint64_t;  // 0 is no texture

// ---- page-locked host memory --------------------------------------------
enum HostAllocFlags : unsigned {
  kHostDefault = 0,
  kHostMapped = 1,         // visible to kernels through host_device_alias
  kHostWriteCombined = 2,  // the host only writes it, sequentially
};
void* host_alloc(std::size_t bytes, unsigned flags);
void host_free(void* p) noexcept;  // null is allowed
// The device address of mapped page-locked memory (on the host backend the
// same address). Not mapped: throws.
void* host_device_alias(void* host_ptr);
template <typename T>
T* host_device_alias(T* host_ptr) {
  return static_cast<T*>(host_device_alias(static_cast<void*>(host_ptr)));
}

// ---- device memory --------------------------------------------------------
void* device_alloc(std::size_t bytes);  // 256-byte aligned
void device_free(void* p) noexcept;              // null is allowed

enum class CopyKind { HostToDevice, DeviceToHost, DeviceToDevice, HostToHost, Default };
void copy(void* dst, const void* src, std::size_t bytes, CopyKind kind);
void copy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind, Stream* stream);
void fill(void* dst, int byte_value, std::size_t bytes);
void fill_async(void* dst, int byte_value, std::size_t bytes, Stream* stream);

// ---- 2-D float arrays and textures ---------------------------------------
Array2D* array_create(std::size_t width, std::size_t height);
void array_free(Array2D* array) noexcept;  // null is allowed
// Copies a width x height block of floats whose rows start src_pitch bytes
// apart into the array at (dst_x, dst_y).
void copy_to_array(Array2D* array, std::size_t dst_x, std::size_t dst_y, const float* src,
                   std::size_t src_pitch, std::size_t width, std::size_t height, CopyKind kind);
void copy_to_array_async(Array2D* array, std::size_t dst_x, std::size_t dst_y, const float* src,
                         std::size_t src_pitch, std::size_t width, std::size_t height,
                         CopyKind kind, Stream* stream);

enum class Filter { Point, Linear };
// Clamp addressing, unnormalised coordinates, element reads.
Texture texture_create(Array2D* array, Filter filter);
void texture_destroy(Texture texture) noexcept;  // 0 is allowed

// ---- streams ----------------------------------------------------------------
// A null Stream* is the default stream. Streams are blocking streams: work on
// the default stream, the synchronous copies and fills and the releases of
// memory and arrays first wait for the work already queued on every stream.
// After a fault a host stream skips its work until a wait (or an asynchronous
// copy or fill) has raised the fault once.
Stream* stream_create();
void stream_destroy(Stream* stream) noexcept;  // null is allowed; waits for queued work
// Returns when everything queued before it has run; raises the first fault of
// that work (a fault of work queued later stays for the next wait).
void stream_synchronize(Stream* stream);
Backend stream_backend(const Stream* stream);

// ---- memory info -----------------------------------------------------------
// On the host backend: total is the physical memory, free a tenth of the
// available memory, since device memory is host memory there.
struct MemInfo {
  std::size_t free_bytes;
  std::size_t total_bytes;
};
MemInfo mem_info();

// Description of a CUDA runtime error code, as the runtime words it.
std::string error_string(int code);
[[noreturn]] void throw_error(const std::string& description);

}  // namespace velmorin::device
