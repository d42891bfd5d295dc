/*
 * Computes a reprojection's target grid: compute_reproject_grid parses the target CRS and builds a
 * forward transformation from the source's WKT. It takes the extent as given, or from the four
 * outer corners, or from points sampled along the outline when a corner fails. It then derives the
 * resolution if needed and sizes a north-up Float32 grid. output_grid uses first_reprojection so
 * that only a chain's first reprojection decides its output grid.
 */
#include "model/reproject_grid.h"

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace velmorin {
namespace {

// Segments per source edge sampled when a corner does not transform.
constexpr int kEdgeSegments = 64;

// Starts inverted (min +inf, max -inf), so the first accepted point sets every bound; if no point
// is accepted, it stays inverted, which is_empty detects.
struct Extent {
  double xmin = std::numeric_limits<double>::infinity();
  double ymin = std::numeric_limits<double>::infinity();
  double xmax = -std::numeric_limits<double>::infinity();
  double ymax = -std::numeric_limits<double>::infinity();
};

struct TransformDeleter {
  void operator()(OGRCoordinateTransformation* transform) const {
    OGRCoordinateTransformation::DestroyCT(transform);
  }
};
using Transform = std::unique_ptr<OGRCoordinateTransformation, TransformDeleter>;

struct PixelPoint {
  double column;
  double row;
};

// Pixel-edge corners, (0, 0) to (width, height), not pixel centres.
std::vector<PixelPoint> corners(const RasterInfo& source) {
  const double w = source.width, h = source.height;
  return {{0, 0}, {w, 0}, {0, h}, {w, h}};
}

// kEdgeSegments + 1 = 65 points on each of the four edges, 260 in all; corners repeat, which
// leaves the extent unchanged.
std::vector<PixelPoint> edge_samples(const RasterInfo& source) {
  const double w = source.width, h = source.height;
  std::vector<PixelPoint> points;
  for (int i = 0; i <= kEdgeSegments; ++i) {
    const double t = static_cast<double>(i) / kEdgeSegments;
    points.push_back({t * w, 0});
    points.push_back({t * w, h});
    points.push_back({0, t * h});
    points.push_back({w, t * h});
  }
  return points;
}

// Extent of the points that transform; `all_transformed` tells whether every
// one did.
Extent transformed_extent(const std::vector<PixelPoint>& points, const RasterInfo& source,
                          OGRCoordinateTransformation& transform, bool& all_transformed) {
  const double* g = source.geotransform;
  const int n = static_cast<int>(points.size());
  std::vector<double> x(n), y(n);
  std::vector<int> success(n, 0);
  // Maps pixel positions to source world coordinates with the forward geotransform.
  for (int i = 0; i < n; ++i) {
    x[i] = g[0] + points[i].column * g[1] + points[i].row * g[2];
    y[i] = g[3] + points[i].column * g[4] + points[i].row * g[5];
  }
  // Points outside the transformation's domain are expected here and
  // reported through `success`, not as GDAL errors.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  // Transforms in place without z; per-point failures land in `success`.
  transform.Transform(n, x.data(), y.data(), nullptr, success.data());
  CPLPopErrorHandler();
  Extent extent;
  all_transformed = true;
  for (int i = 0; i < n; ++i) {
    // A point counts only if it both succeeded and gave finite coordinates, so an infinite result
    // cannot stretch the extent.
    if (!success[i] || !std::isfinite(x[i]) || !std::isfinite(y[i])) {
      all_transformed = false;
      continue;
    }
    extent.xmin = std::min(extent.xmin, x[i]);
    extent.xmax = std::max(extent.xmax, x[i]);
    extent.ymin = std::min(extent.ymin, y[i]);
    extent.ymax = std::max(extent.ymax, y[i]);
  }
  return extent;
}

// The negated test also treats NaN bounds as empty.
bool is_empty(const Extent& extent) { return !(extent.xmin <= extent.xmax); }

// Rounded half away from zero; a size that is not a number or does not fit
// in int32 counts as less than 1.
std::int32_t grid_size(double span, double resolution) {
  // For example, span 1000 at resolution 30 gives 33.3, so 33 cells; span 45 gives 1.5, so 2. A
  // zero resolution (inf or NaN) and a negative one both end at 1.
  const double rounded = std::round(span / resolution);
  if (!(rounded >= 1.0) || rounded > std::numeric_limits<std::int32_t>::max()) return 1;
  return static_cast<std::int32_t>(rounded);
}

}  // namespace

RasterInfo compute_reproject_grid(const RasterInfo& source, const ReprojectParams& params) {
  OGRSpatialReference target_ref;
  // Keeps x as easting or longitude and y as northing or latitude, whatever axis order the CRS
  // declares, matching the geotransform's x and y.
  target_ref.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  if (target_ref.SetFromUserInput(params.target_crs.c_str()) != OGRERR_NONE) {
    throw std::runtime_error("Invalid target CRS: " + params.target_crs);
  }
  char* exported = nullptr;
  target_ref.exportToWkt(&exported);
  const std::string target_wkt = exported ? exported : "";
  CPLFree(exported);

  OGRSpatialReference source_ref;
  source_ref.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  // The import result is not tested; only the transformation creation below is checked.
  source_ref.importFromWkt(source.wkt.c_str());
  Transform transform(OGRCreateCoordinateTransformation(&source_ref, &target_ref));
  if (!transform) throw std::runtime_error("Cannot create forward coordinate transformation.");

  // The four outer corners give the extent; when one of them lies outside
  // the transformation's domain, the points of the outline that transform do.
  // An explicit extent needs neither.
  Extent extent{params.te_xmin, params.te_ymin, params.te_xmax, params.te_ymax};
  if (!params.has_extent) {
    bool all_transformed = false;
    extent = transformed_extent(corners(source), source, *transform, all_transformed);
    // Outline sampling runs only when a corner failed, and only an extent with no point at all is
    // an error.
    if (!all_transformed) {
      extent = transformed_extent(edge_samples(source), source, *transform, all_transformed);
      if (is_empty(extent)) {
        throw std::runtime_error("Cannot reproject: no point of the source's outline transforms to " +
                                 params.target_crs);
      }
    }
  }
  // The transformation is released as soon as the extent is known.
  transform.reset();
  double rx = params.res_x;
  double ry = params.res_y;
  // If either resolution is not positive, both are derived, keeping the source's pixel counts: an
  // extent 0..3000 by 0..2000 over a 300x200 source gives rx = ry = 10 and a 300x200 target.
  if (rx <= 0.0 || ry <= 0.0) {
    rx = (extent.xmax - extent.xmin) / source.width;
    ry = (extent.ymax - extent.ymin) / source.height;
  }

  RasterInfo target;
  target.width = grid_size(extent.xmax - extent.xmin, rx);
  target.height = grid_size(extent.ymax - extent.ymin, ry);
  // Nodata and block tables stay empty, and blocks keep the 512 defaults.
  target.tiled = true;
  target.data_type = GDT_Float32;
  target.band_count = source.band_count;
  // Origin at the extent's top-left corner with y step -ry; after rounding, width * rx may not
  // reach xmax exactly.
  const double geotransform[6] = {extent.xmin, rx, 0.0, extent.ymax, 0.0, -ry};
  std::copy(std::begin(geotransform), std::end(geotransform), target.geotransform);
  target.wkt = target_wkt;
  return target;
}

const ChainOp* first_reprojection(const std::vector<ChainOp>& ops) {
  for (const ChainOp& op : ops) {
    // Later reprojections in the chain are not consulted.
    if (op.kind == kReprojectOp) return &op;
  }
  return nullptr;
}

RasterInfo output_grid(const std::vector<ChainOp>& ops, const RasterInfo& source) {
  const ChainOp* reprojection = first_reprojection(ops);
  // Without a reprojection, the source's description is returned unchanged.
  return reprojection ? compute_reproject_grid(source, reprojection->reproject) : source;
}

}  // namespace velmorin
