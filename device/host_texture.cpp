// 2-D float arrays and texture objects of the host backend.
#include <cstring>
#include <vector>

#include "device/host_backend.h"
#include "device/host_ops.h"
#include "device/host_stream.h"

namespace velmorin::device {
namespace {

using HostArray = std::vector<float>;  // the texels, row-major

HostArray& host_array(const Array2D& array) { return *static_cast<HostArray*>(array.native); }

}  // namespace

const HostTexture& host_texture(Texture texture) {
  return *reinterpret_cast<const HostTexture*>(texture);
}

namespace host_ops {

void* array_create(std::size_t width, std::size_t height) {
  // Dividing instead of multiplying keeps the test from overflowing: width > max / height holds
  // exactly when width * height exceeds the vector's max_size.
  if (width > HostArray().max_size() / height) throw_error(kOutOfMemory);
  return new HostArray(width * height);
}

// Like a release on a GPU, it first waits for the work queued on every stream.
void array_free(void* array) {
  HostStream::wait_for_all_streams();
  delete static_cast<HostArray*>(array);
}

void copy_to_array(const Array2D& array, std::size_t dst_x, std::size_t dst_y, const float* src,
                   std::size_t src_pitch, std::size_t width, std::size_t height, CopyKind kind,
                   void* stream, bool async) {
  if (width == 0 || height == 0) return;
  // The source span is the last row's start plus one row of floats: height 2, pitch 16 and width 3
  // give 16 + 12 = 28 bytes.
  check_copy_source(src, (height - 1) * src_pitch + width * sizeof(float), kind);
  float* dst = host_array(array).data() + dst_y * array.width + dst_x;
  // dst, src and a copy of the Array2D are captured by value, so the queued work can run on the
  // executor after this call returns.
  auto rows = [=] {
    const char* row = reinterpret_cast<const char*>(src);
    for (std::size_t y = 0; y < height; ++y, row += src_pitch) {
      std::memcpy(dst + y * array.width, row, width * sizeof(float));
    }
  };
  if (async) {
    HostStream& queue = HostStream::of(stream);
    // A fault already recorded is raised here, before this copy is queued.
    queue.raise_recorded_fault();
    queue.enqueue(rows);
  } else {
    // The copy runs on this thread only once the default stream and every other stream have run
    // their queued work.
    HostStream::synchronize_all();
    rows();
  }
}

Texture texture_create(const Array2D& array, Filter filter) {
  // The texture points into the array's texels without owning them, and texture_destroy deletes
  // only the HostTexture.
  auto* texture = new HostTexture{host_array(array).data(), static_cast<int>(array.width),
                                  static_cast<int>(array.height), filter};
  return reinterpret_cast<Texture>(texture);
}

void texture_destroy(Texture texture) {
  delete reinterpret_cast<const HostTexture*>(texture);
}

}  // namespace host_ops
}  // namespace velmorin::device
