// What the host backend offers its kernels: stream work, the shared worker
// pool, fault reporting, allocation extents and texture fetches.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "device/device.h"

namespace velmorin::device {

// Fault descriptions, as the CUDA runtime words them.
constexpr char kIllegalAddress[] = "an illegal memory access was encountered";
constexpr char kMisalignedAddress[] = "misaligned address";
constexpr char kInvalidArgument[] = "invalid argument";

// Thrown by work on a stream; the stream skips its later work and raises
// "CUDA error: " + what() at the next wait (or asynchronous copy) on it. Any
// other exception of stream work is reported as "unspecified launch failure",
// std::bad_alloc as "out of memory".
struct DeviceFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Queues work on a host stream (null: the default stream); it runs after
// everything queued before it, on the stream's executor thread.
void host_enqueue(Stream* stream, std::function<void()> work);

// Runs body(begin, end) over [0, count) in ranges of `grain`, on the process
// wide worker pool (sized to the cores, shared by all streams); returns when
// every range has run and rethrows the first exception of a range. A job of
// one range runs on the caller, once a core is free. Ranges run with denormals
// flushed to zero, on the caller too, whose own mode comes back afterwards.
using RangeBody = std::function<void(std::uint64_t begin, std::uint64_t end)>;
void host_parallel_for(std::uint64_t count, std::uint64_t grain, const RangeBody& body);

// Bytes from p to the end of the host-backend allocation holding it (device,
// page-locked or array memory); 0 when p lies in none. A kernel asks this
// before it touches memory, where a GPU would fault instead.
std::size_t host_valid_bytes(const void* p);

// Sets flush-to-zero and denormals-are-zero for the calling thread.
void flush_denormals_in_this_thread();

struct HostTexture {
  const float* texels;  // row-major, width x height
  int width;
  int height;
  Filter filter;
};
const HostTexture& host_texture(Texture texture);

// Selects, not fminf/fmaxf: those are library calls here and made a linear
// fetch three times slower.
inline float clamped_index(float x, int extent) {
  const float low = x > 0.0f ? x : 0.0f;  // NaN clamps to the first texel
  const float last = extent - 1.0f;
  return low < last ? low : last;
}

// The texture unit's rules: clamp addressing; point filtering returns texel
// (floor x, floor y); linear filtering interpolates the four texels around
// (x - 0.5, y - 0.5) with weights rounded to 8 fractional bits.
inline float texel_clamped(const HostTexture& t, float x, float y) {
  const int col = static_cast<int>(clamped_index(x, t.width));
  const int row = static_cast<int>(clamped_index(y, t.height));
  return t.texels[static_cast<std::size_t>(row) * t.width + col];
}

inline float texture_fetch(const HostTexture& t, float x, float y) {
  if (t.filter == Filter::Point) return texel_clamped(t, std::floor(x), std::floor(y));
  const float xb = x - 0.5f;
  const float yb = y - 0.5f;
  const float x0 = std::floor(xb);
  const float y0 = std::floor(yb);
  const float alpha = std::nearbyint((xb - x0) * 256.0f) / 256.0f;
  const float beta = std::nearbyint((yb - y0) * 256.0f) / 256.0f;
  const float top = (1.0f - alpha) * texel_clamped(t, x0, y0) +
                    alpha * texel_clamped(t, x0 + 1.0f, y0);
  const float bottom = (1.0f - alpha) * texel_clamped(t, x0, y0 + 1.0f) +
                       alpha * texel_clamped(t, x0 + 1.0f, y0 + 1.0f);
  return (1.0f - beta) * top + beta * bottom;
}

}  // namespace velmorin::device
