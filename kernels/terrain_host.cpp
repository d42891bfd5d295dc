// Host terrain kernel. Blocks of output rows go to the worker pool; each row
// takes its three input rows once and runs one vectorised loop over the
// inner columns per requested metric, with the clamped edge columns apart.
// On 8 cores, 8192 x 2048: slope 2.3e9 pixels/s, all nine metrics 3.7e8.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "device/host_backend.h"
#include "kernels/terrain_backends.h"
#include "kernels/terrain_math.h"

namespace velmorin {
namespace {

constexpr std::uint64_t kRangePixels = 1 << 15;  // about one pool range

struct TerrainLaunch {
  const float* in;
  float* out;
  int in_w;
  int in_h;
  int out_w;
  int out_h;
  std::uint32_t metric_mask;  // only metric bits
  std::uint64_t plane_stride;
  TerrainConstants constants;
};

// Faults where the GPU would: an input smaller than the windows read, output
// planes shorter than the rows written.
void check_buffers(const TerrainLaunch& t) {
  if (t.in_w < 1 || t.in_h < 1) throw device::DeviceFault(device::kIllegalAddress);
  const std::uint64_t last_row = std::min(t.in_h - 1, t.out_h + 1);
  const std::uint64_t last_column = std::min(t.in_w - 1, t.out_w);
  const std::uint64_t in_floats = last_row * t.in_w + last_column + 1;
  const std::uint64_t planes = std::popcount(t.metric_mask);
  const std::uint64_t out_floats =
      planes == 0 ? 0
                  : (planes - 1) * t.plane_stride + static_cast<std::uint64_t>(t.out_h) * t.out_w;
  if (device::host_valid_bytes(t.in) < in_floats * sizeof(float) ||
      device::host_valid_bytes(t.out) < out_floats * sizeof(float)) {
    throw device::DeviceFault(device::kIllegalAddress);
  }
}

// One metric over one output row. Columns 1 .. inner_end - 1 have their
// whole window inside the input row; the others clamp to the edge column.
// The gradient method is made a constant of each loop, so the compiler drops
// the other method; a select on it inside the loop kept the loop scalar.
template <class Metric>
VELMORIN_ALWAYS_INLINE void metric_row(Metric metric, const TerrainConstants& c,
                                       const float* __restrict above,
                                       const float* __restrict row,
                                       const float* __restrict below, float* __restrict dst,
                                       int in_w, int out_w) {
  const int inner_end = std::min(out_w, in_w - 1);
  const auto inner = [&](bool zevenbergen) __attribute__((always_inline)) {
    TerrainConstants fixed = c;
    fixed.zevenbergen = zevenbergen;
    for (int x = 1; x < inner_end; ++x) {
      dst[x] = terrain_value(metric, terrain_window(above, row, below, x - 1, x, x + 1), fixed);
    }
  };
  if (c.zevenbergen) {
    inner(true);
  } else {
    inner(false);
  }
  const auto clamped = [&](int x) {
    const int left = std::clamp(x - 1, 0, in_w - 1);
    const int centre = std::clamp(x, 0, in_w - 1);
    const int right = std::clamp(x + 1, 0, in_w - 1);
    dst[x] = terrain_value(metric, terrain_window(above, row, below, left, centre, right), c);
  };
  clamped(0);
  for (int x = std::max(1, inner_end); x < out_w; ++x) clamped(x);
}

VELMORIN_SIMD_CLONES
void terrain_rows(const TerrainLaunch& t, std::uint64_t first_row, std::uint64_t end_row) {
  const auto input_row = [&](std::uint64_t r) {
    return t.in + static_cast<std::uint64_t>(std::min<std::uint64_t>(r, t.in_h - 1)) * t.in_w;
  };
  for (std::uint64_t y = first_row; y < end_row; ++y) {
    // Output row y is centred on input row y + 1.
    const float* above = input_row(y);
    const float* row = input_row(y + 1);
    const float* below = input_row(y + 2);
    std::uint64_t plane = 0;
    for (int k = 0; k < kTerrainMetricCount; ++k) {
      const std::uint32_t bit = 1u << k;
      if ((t.metric_mask & bit) == 0) continue;
      float* dst = t.out + plane * t.plane_stride + y * t.out_w;
      visit_terrain_metric(bit, [&](auto metric) __attribute__((always_inline)) {
        metric_row(metric, t.constants, above, row, below, dst, t.in_w, t.out_w);
      });
      ++plane;
    }
  }
}

}  // namespace

void host_launch_terrain_kernel(const float* in, float* out, int in_w, int in_h, int out_w,
                                int out_h, std::uint32_t metric_mask, float cell_x, float cell_y,
                                float sun_azimuth, float sun_altitude, bool zevenbergen, int unit,
                                std::uint64_t plane_stride, device::Stream* stream) {
  const TerrainLaunch launch{in,
                             out,
                             in_w,
                             in_h,
                             out_w,
                             out_h,
                             metric_mask & kAllTerrainMetrics,
                             plane_stride,
                             terrain_constants(cell_x, cell_y, sun_azimuth, sun_altitude,
                                               zevenbergen, unit)};
  device::host_enqueue(stream, [launch] {
    check_buffers(launch);
    if (launch.metric_mask == 0) return;
    const std::uint64_t grain_rows = std::max<std::uint64_t>(1, kRangePixels / launch.out_w);
    device::host_parallel_for(launch.out_h, grain_rows,
                              [&](std::uint64_t first_row, std::uint64_t end_row) {
                                terrain_rows(launch, first_row, end_row);
                              });
  });
}

}  // namespace velmorin
