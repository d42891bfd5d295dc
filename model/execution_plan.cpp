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

// A later algebra replaces the program of an earlier one, which would then
// be dropped unseen. Only the identity on a one-band source (the chain that
// a temporal reduction returns) loses nothing.
void check_algebra_replaces_nothing(const std::string& earlier, const std::string& later,
                                    const std::vector<Instruction>& earlier_program,
                                    const RasterInfo& source) {
  const bool identity = source.band_count == 1 && reads_one_band_only(earlier_program);
  if (!identity) {
    throw std::runtime_error("Chain has two algebra steps, \"" + earlier + "\" then \"" + later +
                             "\": each algebra replaces the one before, so one expression must "
                             "say it all.");
  }
}

// The polygons of a geometry: itself, or the polygons among the members of
// a collection (a MultiPolygon included); other types hold none.
void collect_polygons(const OGRGeometry& geometry, std::vector<const OGRPolygon*>& polygons) {
  const OGRwkbGeometryType type = OGR_GT_Flatten(geometry.getGeometryType());
  if (type == wkbPolygon) {
    if (!geometry.IsEmpty()) polygons.push_back(geometry.toPolygon());
  } else if (OGR_GT_IsSubClassOf(type, wkbGeometryCollection)) {
    for (const OGRGeometry* member : *geometry.toGeometryCollection())
      collect_polygons(*member, polygons);
  }
}

// Adds every polygon of the clip geometry, holes left out, to the spans.
void add_clip_spans(const std::string& geojson, const RasterInfo& grid, SpanMap& spans) {
  OGRGeometryUniquePtr geometry(OGRGeometryFactory::createFromGeoJson(geojson.c_str(), -1));
  if (!geometry) throw std::runtime_error("Invalid GeoJSON for clip operation.");
  std::vector<const OGRPolygon*> polygons;
  collect_polygons(*geometry, polygons);
  if (polygons.empty()) return;
  // Only polygons need pixel space, so only they meet a singular grid.
  const InverseGeoTransform igt = invert_geotransform(grid, "clip");
  for (const OGRPolygon* polygon : polygons) add_polygon_spans(*polygon, igt, grid, spans);
}

bool is_neighbourhood(const ChainOp& op) {
  return op.kind == kFocalOp || op.kind == kTerrainOp || op.kind == kTextureOp;
}

// The neighbourhood engine reads one source band and applies nothing else,
// so a chain asking it for more would be computed wrongly. A band reference
// before the operation chooses that band; after it, it would ask for a band
// of the result, which the engine would read from the source instead.
// `reads_one_band[i]`: whether ops[i] is an algebra that does no more than
// read one band.
void check_neighbourhood_alone(const std::vector<ChainOp>& ops,
                               const std::vector<bool>& reads_one_band) {
  const auto neighbourhood = std::find_if(ops.begin(), ops.end(), is_neighbourhood);
  if (neighbourhood == ops.end()) return;
  for (auto op = ops.begin(); op != ops.end(); ++op) {
    const bool combined =
        (is_neighbourhood(*op) && op != neighbourhood) || op->kind == kClipOp ||
        op->kind == kReprojectOp ||
        (op->kind == kAlgebraOp && (op > neighbourhood || !reads_one_band[op - ops.begin()]));
    if (!combined) continue;
    const bool other_first = op < neighbourhood;
    const std::string first = operation_call(other_first ? *op : *neighbourhood);
    const std::string second = operation_call(other_first ? *neighbourhood : *op);
    throw std::runtime_error(
        operation_call(*neighbourhood) + " cannot be combined with " + operation_call(*op) +
        " in one chain: focal, terrain and texture operations run alone on one source band (an "
        "algebra of a single band reference such as \"B2\" before them chooses it). Save the "
        "result of " +
        first + " first (save_local) and apply " + second + " to the saved file.");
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
  const ChainOp* last_algebra = nullptr;
  std::vector<bool> reads_one_band(ops.size(), false);
  for (const ChainOp& op : ops) {
    switch (op.kind) {
      case kAlgebraOp:
        if (last_algebra) {
          check_algebra_replaces_nothing(last_algebra->expression, op.expression, plan.program,
                                         source);
        }
        plan.program = compile_algebra_expression(op.expression, bands);
        check_bands(bands, source);
        reads_one_band[&op - ops.data()] = reads_one_band_only(plan.program);
        last_algebra = &op;
        break;
      case kClipOp:
        plan.has_clip = true;
        add_clip_spans(op.geojson, clip_grid, plan.clip_spans);
        break;
      case kFocalOp:
        plan.has_focal = true;
        plan.focal = op.focal;
        plan.out_bands = 1;
        break;
      case kTerrainOp:
        plan.has_terrain = true;
        plan.terrain = op.terrain;
        plan.out_bands = op.terrain.metric_count;
        break;
      case kTextureOp:
        plan.has_texture = true;
        plan.texture = op.texture;
        plan.out_bands = op.texture.out_bands;
        break;
      case kZonalOp:
        plan.has_zonal = true;
        plan.zonal = op.zonal;
        break;
      default:  // reprojection (handled above) and the reserved kind
        break;
    }
  }
  check_row_capacity(plan.clip_spans);
  check_neighbourhood_alone(ops, reads_one_band);
  const bool has_neighbourhood = plan.has_focal || plan.has_terrain || plan.has_texture;
  if (!last_algebra && !has_neighbourhood && !plan.has_zonal) {
    throw std::runtime_error(
        "Chain must contain at least one algebra(), focal(), terrain(), texture(), or "
        "zonal_stats() operation.");
  }
  if (bands.empty()) bands.push_back(0);
  plan.bands = std::move(bands);
  return plan;
}

}  // namespace velmorin
