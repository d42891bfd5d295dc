// Per-pixel arithmetic of the warp kernel, shared by the CUDA kernel and the
// host kernel: where a destination pixel lies on the control grid, the source
// position of its centre, and the texture coordinates it is sampled at.
#pragma once

#include <cmath>

#include "kernels/kernel_attributes.h"
#include "kernels/warp.h"

namespace velmorin {

// A block column (or row) on the control grid: its cell, 0 to 30, and the
// fraction across it, which reaches 1 on the block's last column (point 31).
struct WarpAxis {
  int cell;
  float frac;
};

VELMORIN_HD inline WarpAxis warp_axis(int offset, int extent) {
  if (extent < 2) return {0, 0.0f};
  const float numerator = static_cast<float>(kWarpGridSize - 1) * static_cast<float>(offset);
  const float denominator = static_cast<float>(extent - 1);
  // Correctly rounded even under fast math, so the last column and row land
  // on point 31 exactly and take its position unchanged.
#if defined(__CUDA_ARCH__)
  const float g = __fdiv_rn(numerator, denominator);
#else
  const float g = numerator / denominator;
#endif
  const int whole = static_cast<int>(g);
  const int cell = whole < kWarpGridSize - 2 ? whole : kWarpGridSize - 2;
  return {cell, g - static_cast<float>(cell)};
}

// One coordinate of the source position, from the four points of the cell.
// A non-finite corner makes the result non-finite even at weight 0.
VELMORIN_HD inline float warp_interpolate(const float* grid, WarpAxis ax, WarpAxis ay) {
  const float* p = grid + ay.cell * kWarpGridSize + ax.cell;
  const float w00 = (1.0f - ax.frac) * (1.0f - ay.frac);
  const float w10 = ax.frac * (1.0f - ay.frac);
  const float w01 = (1.0f - ax.frac) * ay.frac;
  const float w11 = ax.frac * ay.frac;
  return w00 * p[0] + w10 * p[1] + w01 * p[kWarpGridSize] + w11 * p[kWarpGridSize + 1];
}

// The source window as the kernel samples it. limit_x and limit_y are the
// largest texture coordinates it fetches at: just below the centre of the
// last column (row). A linear fetch there weighs texels extent - 2 and
// extent - 1 with 0 and 1 (exactly, up to extents of 16,384; beyond, the
// float spacing leaves at most 1/256 on extent - 2), so the texel at extent,
// which may hold another chunk's data, is never read, not even at weight 0
// (a stale NaN times 0 is NaN). A point fetch there still takes the last texel.
struct WarpWindow {
  float width;
  float height;
  float limit_x;
  float limit_y;
};

VELMORIN_HD inline WarpWindow warp_window(int src_w, int src_h) {
  const float width = static_cast<float>(src_w);
  const float height = static_cast<float>(src_h);
  return {width, height, nextafterf(width - 0.5f, 0.0f), nextafterf(height - 0.5f, 0.0f)};
}

// Texture coordinates of one destination pixel, and whether the source
// position of its centre lies inside the window (never for NaN). With the
// texture unit's texel centres at +0.5, fetching at the position itself
// takes the pixel containing it (point) or interpolates between the centres
// around it (linear).
struct WarpSample {
  float x;
  float y;
  bool inside;
};

VELMORIN_HD inline WarpSample warp_sample(const float* grid_x, const float* grid_y, WarpAxis ax,
                                          WarpAxis ay, const WarpWindow& window) {
  const float sx = warp_interpolate(grid_x, ax, ay);
  const float sy = warp_interpolate(grid_y, ax, ay);
  const bool inside = sx >= 0.0f && sy >= 0.0f && sx < window.width && sy < window.height;
  // Selects rather than fminf, a library call on the host; a NaN is outside anyway.
  return {sx < window.limit_x ? sx : window.limit_x, sy < window.limit_y ? sy : window.limit_y,
          inside};
}

}  // namespace velmorin
