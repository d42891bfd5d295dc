// The control grids of one chunk of a reprojection. A chunk starts as one
// block with one 32 x 32 grid; a block whose interpolated source positions
// miss the source position of some target pixel centre by more than
// kMaxGridError source pixels, or whose footprint does not fit the window, is
// split into blocks with grids of their own, so curved mappings (a
// projection's limb, the seam of a periodic longitude) get more control
// points per pixel where they need them and regional jobs keep one grid.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/warp_context.h"
#include "kernels/warp.h"

namespace velmorin {

// gdalwarp's default error threshold, in source pixels.
constexpr double kMaxGridError = 0.125;

// Source pixels a block's window must hold: columns x0..x1, rows y0..y1.
// Empty when no pixel of the block can reach the source.
struct SourceFootprint {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = -1;
  std::int32_t y1 = -1;
  bool empty() const { return x1 < x0 || y1 < y0; }
  std::int32_t width() const { return x1 - x0 + 1; }
  std::int32_t height() const { return y1 - y0 + 1; }
};

SourceFootprint footprint_union(const SourceFootprint& a, const SourceFootprint& b);

struct PlannedBlock {
  WarpBlock block;  // in chunk coordinates
  // Source pixel positions of the kWarpGridPoints control points, in the
  // kernel's layout; NaN where the block's pixels are nodata.
  std::vector<double> x;
  std::vector<double> y;
  SourceFootprint footprint;
};

struct WarpChunk {
  std::int32_t width;  // target columns
  std::int32_t row0;   // first target row
  std::int32_t rows;
};

struct WarpLimits {
  std::int32_t source_width;
  std::int32_t source_height;
  std::int32_t window_width;  // largest window a block may need
  std::int32_t window_height;
};

// The kernel's grids of a block in the pixel coordinates of `window` (whose
// origin an empty window puts at 0, 0). Points of no data lie far beyond
// every window: finite, so that the zero weights at the grid points beside
// them cancel them, and any other weight makes the pixel nodata.
constexpr float kFarAway = 1e30f;
void window_grids(const PlannedBlock& block, const SourceFootprint& window, float* grid_x, float* grid_y);

// Blocks that tile the chunk, in order, each accurate to kMaxGridError at
// every target pixel centre (checked at every pixel of blocks up to 125 x 125
// pixels, and at 4 x 4 pixels per grid cell with half the error allowed on
// larger ones) and each with a footprint that fits the limits.
std::vector<PlannedBlock> plan_warp_blocks(WarpContext& context, const WarpChunk& chunk,
                                           const WarpLimits& limits);

}  // namespace velmorin
