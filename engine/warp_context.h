// What one worker needs to map target pixels to source pixels: its own
// coordinate transformation (not shared between threads) and the two
// geotransforms.
#pragma once

#include <cstddef>
#include <memory>

#include "model/raster_info.h"

class OGRCoordinateTransformation;

namespace velmorin {

struct TransformDestroyer {
  void operator()(OGRCoordinateTransformation* transform) const;
};

struct WarpContext {
  std::unique_ptr<OGRCoordinateTransformation, TransformDestroyer> transform;  // target CRS to source CRS
  double src_inv_geotransform[6];  // georeferenced coordinates to source pixels
  double dst_geotransform[6];      // target pixels to georeferenced coordinates
  // A geographic source takes longitudes in [wrap_west, wrap_west + wrap_period):
  // a grid of 0 to 360 degrees serves a target in -180 to 180, and one that
  // crosses the antimeridian serves both sides.
  bool wraps_longitude = false;
  double wrap_west = 0.0;
  double wrap_period = 0.0;

  // Replaces the target pixel coordinates (x[i], y[i]) by the source pixel
  // coordinates of the same place; both NaN where the transformation fails.
  void to_source(std::size_t n, double* x, double* y);
};

// Raises "Cannot create coordinate transformation for warp." and
// "reproject: the source's geotransform cannot be inverted".
WarpContext make_warp_context(const RasterInfo& source, const RasterInfo& target);

// Source pixels per target pixel along the target's x and y near its centre
// (100 pixels apart); 1.0 when an estimate is not in (0, 1000).
struct WarpScale {
  double x;
  double y;
};
WarpScale estimate_warp_scale(WarpContext& context, const RasterInfo& target);

}  // namespace velmorin
