/*
 * Maps target pixels to source pixels for one worker. make_warp_context imports both coordinate
 * systems, builds a transformation from the target system to the source system, inverts the source
 * geotransform and decides whether source longitudes wrap. to_source then rewrites points in place
 * through three steps: the target geotransform, the coordinate transformation, and the inverted
 * source geotransform. estimate_warp_scale samples to_source at three points.
 */
#include "engine/warp_context.h"

#include <gdal.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/gdal_io.h"

namespace velmorin {

void TransformDestroyer::operator()(OGRCoordinateTransformation* transform) const {
  OGRCoordinateTransformation::DestroyCT(transform);
}

WarpContext make_warp_context(const RasterInfo& source, const RasterInfo& target) {
  OGRSpatialReference source_ref;
  OGRSpatialReference target_ref;
  // Traditional order keeps x as longitude or easting in both systems, which the longitude
  // wrapping and the geotransforms depend on.
  source_ref.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  target_ref.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  source_ref.importFromWkt(source.wkt.c_str());
  target_ref.importFromWkt(target.wkt.c_str());

  WarpContext context;
  // The transformation runs from target to source because to_source starts from target pixels.
  context.transform.reset(OGRCreateCoordinateTransformation(&target_ref, &source_ref));
  if (!context.transform) throw std::runtime_error("Cannot create coordinate transformation for warp.");
  double forward[6];
  std::copy(std::begin(source.geotransform), std::end(source.geotransform), forward);
  // GDALInvGeoTransform fails on a singular geotransform, and to_source cannot map into source
  // pixels without the inverse.
  if (!GDALInvGeoTransform(forward, context.src_inv_geotransform)) {
    throw std::runtime_error("reproject: the source's geotransform cannot be inverted");
  }
  std::copy(std::begin(target.geotransform), std::end(target.geotransform), context.dst_geotransform);

  // Longitude is periodic only where it alone decides the source column.
  const double* g = source.geotransform;
  if (source_ref.IsGeographic() && g[2] == 0.0 && g[4] == 0.0) {
    context.wraps_longitude = true;
    // The min picks the western edge whether the pixel width g[1] is positive or negative.
    context.wrap_west = std::min(g[0], g[0] + source.width * g[1]);
    // GetAngularUnits gives radians per unit, so a degree source gets a period of 360.
    context.wrap_period = 2.0 * M_PI / source_ref.GetAngularUnits(nullptr);
  }
  return context;
}

void WarpContext::to_source(std::size_t n, double* x, double* y) {
  const double* d = dst_geotransform;
  for (std::size_t i = 0; i < n; ++i) {
    const double px = x[i], py = y[i];
    x[i] = d[0] + px * d[1] + py * d[2];
    y[i] = d[3] + px * d[4] + py * d[5];
  }
  std::vector<int> success(n, 0);
  // Points outside the projection's domain are expected and reported
  // through `success`, not as GDAL errors.
  {
    const QuietGdalMessages quiet;
    // Transform overwrites x and y in place and flags each point in `success`.
    transform->Transform(static_cast<int>(n), x, y, nullptr, success.data());
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double* s = src_inv_geotransform;
  for (std::size_t i = 0; i < n; ++i) {
    if (!success[i] || !std::isfinite(x[i]) || !std::isfinite(y[i])) {
      // A failed or infinite point becomes NaN in both coordinates, which the block planner treats
      // as no data.
      x[i] = y[i] = nan;
      continue;
    }
    double lon = x[i];
    // Shifts lon into [wrap_west, wrap_west + period). For example, with wrap_west 0 and period
    // 360, -170 becomes -170 + 360 = 190.
    if (wraps_longitude) lon -= std::floor((lon - wrap_west) / wrap_period) * wrap_period;
    const double geo_y = y[i];
    x[i] = s[0] + lon * s[1] + geo_y * s[2];
    y[i] = s[3] + lon * s[4] + geo_y * s[5];
  }
}

WarpScale estimate_warp_scale(WarpContext& context, const RasterInfo& target) {
  const double cx = target.width * 0.5, cy = target.height * 0.5;
  double x[3] = {cx, cx + 100.0, cx};
  double y[3] = {cy, cy, cy + 100.0};
  context.to_source(3, x, y);
  // A NaN distance fails both comparisons and so also falls back to 1.0.
  auto usable = [](double scale) { return scale > 0.0 && scale < 1000.0 ? scale : 1.0; };
  return {usable(std::hypot(x[1] - x[0], y[1] - y[0]) / 100.0),
          usable(std::hypot(x[2] - x[0], y[2] - y[0]) / 100.0)};
}

}  // namespace velmorin
