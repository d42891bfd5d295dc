// device.h, written once over the backend chosen at first use.
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "device/backend.h"
#include "device/device.h"

namespace velmorin::device {
namespace {

// Holds the backend picked, the operation table every entry point below dispatches through, and
// the text that backend_reason returns.
struct Choice {
  Backend backend;
  const BackendOps* ops;
  std::string reason;
};

Choice choose() {
  const char* forced = std::getenv("VELMORIN_DEVICE");
  // Only the exact value "host" forces the host backend; any other value falls through to the
  // normal choice.
  if (forced && std::string(forced) == "host") {
    return {Backend::Host, &host_backend_ops(), "VELMORIN_DEVICE=host"};
  }
#if VELMORIN_WITH_CUDA
  std::string reason;
  // cuda_device_present fills reason in either case, so the text explains a fallback to the host
  // as well as a pick of CUDA.
  if (cuda_device_present(reason)) return {Backend::Cuda, &cuda_backend_ops(), reason};
  return {Backend::Host, &host_backend_ops(), reason};
#else
  return {Backend::Host, &host_backend_ops(), "built without CUDA"};
#endif
}

const Choice& choice() {
  // A function-local static is initialized once, on the first call from any thread. The
  // environment is read once, and every later call sees the same backend.
  static const Choice chosen = choose();
  return chosen;
}

const BackendOps& ops() { return *choice().ops; }

// Releases never fail: a teardown frees everything it can, whatever state
// the device is in.
template <typename F>
void release(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

// Whichever resource an allocating call runs out of (memory, threads), it
// fails as the runtime reports a failed allocation.
template <typename F>
auto allocating(F&& f) {
  // bad_alloc, length_error and system_error (the error std::thread raises when it cannot start a
  // thread) all become kOutOfMemory. Any other exception passes through unchanged.
  try {
    return f();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (const std::system_error&) {
  }
  // This is reached only after one of those catches. throw_error always throws, so no value is
  // needed here.
  throw_error(kOutOfMemory);
}

}  // namespace

Backend active_backend() { return choice().backend; }
std::string backend_reason() { return choice().reason; }

void* host_alloc(std::size_t bytes, unsigned flags) {
  return allocating([&] { return ops().host_alloc(bytes, flags); });
}
void host_free(void* p) noexcept {
  if (p) release([&] { ops().host_free(p); });
}
void* host_device_alias(void* host_ptr) { return ops().host_device_alias(host_ptr); }

void* device_alloc(std::size_t bytes) {
  return allocating([&] { return ops().device_alloc(bytes); });
}
void device_free(void* p) noexcept {
  if (p) release([&] { ops().device_free(p); });
}

void copy(void* dst, const void* src, std::size_t bytes, CopyKind kind) {
  ops().copy(dst, src, bytes, kind);
}
void copy_async(void* dst, const void* src, std::size_t bytes, CopyKind kind, Stream* stream) {
  ops().copy_async(dst, src, bytes, kind, native_stream(stream));
}
void fill(void* dst, int byte_value, std::size_t bytes) {
  ops().fill(dst, byte_value, bytes);
}
void fill_async(void* dst, int byte_value, std::size_t bytes, Stream* stream) {
  ops().fill_async(dst, byte_value, bytes, native_stream(stream));
}

Array2D* array_create(std::size_t width, std::size_t height) {
  if (width == 0 || height == 0) throw_error("invalid argument");
  return allocating([&] {
    // The unique_ptr frees the Array2D if the backend's array_create throws. release hands
    // ownership to the caller only after that succeeds.
    auto array = std::make_unique<Array2D>(Array2D{nullptr, width, height});
    array->native = ops().array_create(width, height);
    return array.release();
  });
}
void array_free(Array2D* array) noexcept {
  if (!array) return;
  release([&] { ops().array_free(array->native); });
  // The Array2D is deleted even when the backend's release fails, since release swallows that
  // error.
  delete array;
}

namespace {
void check_array_copy(const Array2D* array, std::size_t dst_x, std::size_t dst_y,
                      std::size_t src_pitch, std::size_t width, std::size_t height) {
  // Each bound is checked before the subtraction after it, so array->width - dst_x cannot wrap.
  // With array width 10 and dst_x 8, a copy 3 wide fails because 3 > 2.
  if (!array || dst_x > array->width || width > array->width - dst_x || dst_y > array->height ||
      height > array->height - dst_y) {
    throw_error("invalid argument");
  }
  // The pitch must hold at least one row of floats: a copy 4 wide needs a pitch of 16 bytes or
  // more.
  if (src_pitch < width * sizeof(float)) throw_error("invalid pitch argument");
}
}  // namespace

void copy_to_array(Array2D* array, std::size_t dst_x, std::size_t dst_y, const float* src,
                   std::size_t src_pitch, std::size_t width, std::size_t height, CopyKind kind) {
  check_array_copy(array, dst_x, dst_y, src_pitch, width, height);
  // A synchronous copy passes no stream and async false.
  ops().copy_to_array(*array, dst_x, dst_y, src, src_pitch, width, height, kind, nullptr,
                         false);
}
void copy_to_array_async(Array2D* array, std::size_t dst_x, std::size_t dst_y, const float* src,
                         std::size_t src_pitch, std::size_t width, std::size_t height,
                         CopyKind kind, Stream* stream) {
  check_array_copy(array, dst_x, dst_y, src_pitch, width, height);
  ops().copy_to_array(*array, dst_x, dst_y, src, src_pitch, width, height, kind,
                         native_stream(stream), true);
}

Texture texture_create(Array2D* array, Filter filter) {
  if (!array) throw_error("invalid argument");
  return allocating([&] { return ops().texture_create(*array, filter); });
}
void texture_destroy(Texture texture) noexcept {
  if (texture) release([&] { ops().texture_destroy(texture); });
}

Stream* stream_create() {
  return allocating([] {
    // The Stream records the backend in use at creation, which stream_backend later reports; a
    // null stream reports the active backend.
    auto stream = std::make_unique<Stream>(Stream{active_backend(), nullptr});
    stream->native = ops().stream_create();
    return stream.release();
  });
}
void stream_destroy(Stream* stream) noexcept {
  if (!stream) return;
  release([&] { ops().stream_destroy(stream->native); });
  delete stream;
}
void stream_synchronize(Stream* stream) { ops().stream_synchronize(native_stream(stream)); }
Backend stream_backend(const Stream* stream) {
  return stream ? stream->backend : active_backend();
}

MemInfo mem_info() { return ops().mem_info(); }

std::string error_string(int code) { return ops().error_string(code); }
void throw_error(const std::string& description) {
  // Errors from either backend carry this same prefix.
  throw std::runtime_error("CUDA error: " + description);
}

}  // namespace velmorin::device
