#include "model/execution_plan.h"

#include <ogr_api.h>
#include <ogr_geometry.h>

#include <algorithm>
#include <stdexcept>

#include "model/expression_compiler.h"
#include "model/reproject_grid.h"

namespace velmorin {
namespace {

// Band numbers are checked here, where the source's band count is known:
// the kernel would otherwise read a plane that does not exist.
void check_bands(const std::vector<std::int32_t>& bands, const RasterInfo& source) {
  for (std::int32_t band : bands) {
    if (band < 0 || band >= source.band_count) {
      throw std::runtime_error("Algebra expression refers to band B" + std::to_string(band + 1) +
                               ", but the source has " + std::to_string(source.band_count) +
                               " band(s).");
    }
  }
}

// Adds the exterior ring of every polygon in the clip geometry; other
// geometry types and interior rings add nothing.
void add_clip_spans(const std::string& geojson, const RasterInfo& grid, SpanMap& spans) {
  OGRGeometryUniquePtr geometry(OGRGeometryFactory::createFromGeoJson(geojson.c_str(), -1));
  if (!geometry) throw std::runtime_error("Invalid GeoJSON for clip operation.");
  const OGRwkbGeometryType type = OGR_GT_Flatten(geometry->getGeometryType());
  if (type != wkbPolygon && type != wkbMultiPolygon) return;
  // Only polygons need pixel space, so only they meet a singular grid.
  const InverseGeoTransform igt = invert_geotransform(grid, "clip");
  auto add_polygon = [&](const OGRPolygon& polygon) {
    if (const OGRLinearRing* ring = polygon.getExteriorRing())
      add_ring_spans(*ring, igt, grid, spans);
  };
  if (type == wkbPolygon) {
    add_polygon(*geometry->toPolygon());
  } else {
    for (const OGRPolygon* polygon : *geometry->toMultiPolygon()) add_polygon(*polygon);
  }
}

}  // namespace

ExecutionPlan build_execution_plan(const std::vector<ChainOp>& ops, const RasterInfo& source) {
  ExecutionPlan plan;
  if (const ChainOp* first_reproject = first_reprojection(ops)) {
    plan.has_reproject = true;
    plan.reproject = first_reproject->reproject;
    plan.target = compute_reproject_grid(source, plan.reproject);
  }
  const RasterInfo& clip_grid = plan.has_reproject ? plan.target : source;

  std::vector<std::int32_t> bands;
  bool algebra_seen = false;
  bool neighbourhood_seen = false;
  for (const ChainOp& op : ops) {
    switch (op.kind) {
      case kAlgebraOp:
        plan.program = compile_algebra_expression(op.expression, bands);
        check_bands(bands, source);
        algebra_seen = true;
        break;
      case kClipOp:
        plan.has_clip = true;
        add_clip_spans(op.geojson, clip_grid, plan.clip_spans);
        break;
      case kFocalOp:
        plan.has_focal = true;
        plan.focal = op.focal;
        plan.out_bands = 1;
        neighbourhood_seen = true;
        break;
      case kTerrainOp:
        plan.has_terrain = true;
        plan.terrain = op.terrain;
        plan.out_bands = op.terrain.metric_count;
        neighbourhood_seen = true;
        break;
      case kTextureOp:
        plan.has_texture = true;
        plan.texture = op.texture;
        plan.out_bands = op.texture.out_bands;
        neighbourhood_seen = true;
        break;
      case kZonalOp:
        plan.has_zonal = true;
        plan.zonal = op.zonal;
        break;
      default:  // reprojection (handled above) and the reserved kind
        break;
    }
  }
  if (!algebra_seen && !neighbourhood_seen && !plan.has_zonal) {
    throw std::runtime_error(
        "Chain must contain at least one algebra(), focal(), terrain(), texture(), or "
        "zonal_stats() operation.");
  }
  if (bands.empty()) bands.push_back(0);
  plan.bands = std::move(bands);
  return plan;
}

}  // namespace velmorin
