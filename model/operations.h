// Operation records of a chain and the name-to-code tables whose codes are
// the contract with the kernels.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/records.h"

namespace velmorin {

// Value of ChainOp::kind.
enum OpKind : std::int32_t {
  kAlgebraOp = 0,
  kReservedOp = 1,  // produced by no builder, ignored by the plan builder
  kClipOp = 2,
  kReprojectOp = 3,
  kFocalOp = 4,
  kTerrainOp = 5,
  kTextureOp = 6,
  kZonalOp = 7,  // only ever on the private copy that zonal statistics compile
};

enum ResampleMode : std::int32_t {
  kResampleNearest = 0,
  kResampleBilinear = 1,
};

struct NamedCode {
  const char* name;
  std::int32_t code;
};

// Name tables, searched in order; names are compared exactly.
inline constexpr NamedCode kFocalStatNames[] = {
    {"mean", kFocalMean},     {"sum", kFocalSum},     {"min", kFocalMin},
    {"max", kFocalMax},       {"std", kFocalStd},     {"variance", kFocalVariance},
    {"median", kFocalMedian}, {"range", kFocalRange},
};
inline constexpr NamedCode kFocalShapeNames[] = {
    {"square", kShapeSquare},
    {"circle", kShapeCircle},
};
inline constexpr NamedCode kTerrainMetricNames[] = {
    {"slope", kMetricSlope},
    {"aspect", kMetricAspect},
    {"hillshade", kMetricHillshade},
    {"tri", kMetricTri},
    {"tpi", kMetricTpi},
    {"roughness", kMetricRoughness},
    {"prof_curv", kMetricProfileCurvature},
    {"plan_curv", kMetricPlanCurvature},
    {"total_curv", kMetricTotalCurvature},
};

// Feature planes in output order: plane index = position.
inline constexpr std::array<const char*, kGlcmFeatureCount> kGlcmFeatureNames = {
    "asm",
    "contrast",
    "correlation",
    "variance",
    "homogeneity",
    "sum_average",
    "sum_variance",
    "sum_entropy",
    "entropy",
    "diff_variance",
    "diff_entropy",
    "dissimilarity",
    "autocorrelation",
    "max_probability",
    "cluster_shade",
    "cluster_prominence",
    "imc1",
    "imc2",
};

// "nearest" samples the nearest pixel; every other name interpolates.
inline ResampleMode resample_mode_code(const std::string& name) {
  return name == "nearest" ? kResampleNearest : kResampleBilinear;
}

// Unknown unit names fall back to degrees.
inline SlopeUnit slope_unit_code(const std::string& unit) {
  if (unit == "radians") return kSlopeRadians;
  if (unit == "percent") return kSlopePercent;
  return kSlopeDegrees;
}

// True selects the Zevenbergen-Thorne gradient, false the Horn gradient.
inline bool uses_zevenbergen_gradient(const std::string& method) { return method == "zevenbergen"; }

struct ReprojectParams {
  std::string target_crs;  // anything OGRSpatialReference::SetFromUserInput accepts
  double res_x = 0.0;      // <= 0 asks for a derived resolution
  double res_y = 0.0;      // positive; the grid's y step is -res_y
  std::int32_t resampling = kResampleBilinear;
  double nodata = -9999.0;  // written where a target pixel maps outside the source
  bool has_extent = false;
  double te_xmin = 0.0;
  double te_ymin = 0.0;
  double te_xmax = 0.0;
  double te_ymax = 0.0;
};

struct FocalParams {
  std::int32_t stat = kFocalMean;
  std::int32_t radius = 1;  // window side 2 * radius + 1
  std::int32_t shape = kShapeSquare;
  bool clamp_border = true;
};

struct TerrainParams {
  std::vector<std::string> metrics;  // effective names: never empty once built
  std::string unit = "degrees";
  double sun_azimuth = 315.0;
  double sun_altitude = 45.0;
  std::string method = "horn";
  float cell_x = 1.0f;  // ground size of one cell
  float cell_y = 1.0f;
  std::uint32_t metric_mask = 0;  // OR of TerrainMetric bits
  std::int32_t metric_count = 1;  // bits set in metric_mask, one output band each
};

struct TextureParams {
  std::vector<std::string> features;  // effective names; the kernel computes every plane
  std::int32_t window = 11;           // odd
  std::int32_t levels = 32;
  bool average_directions = true;
  bool log_scale = false;
  float val_min = 0.0f;  // both 0: the range of the source band
  float val_max = 0.0f;
  bool auto_range = true;
  std::int32_t out_bands = kGlcmFeatureCount;  // 72 when the directions stay apart
};

struct ZonalParams {
  std::string geojson;
  std::vector<std::string> stats;  // stored only: every statistic is computed
  std::int32_t band = 1;           // 1-based
};

struct TemporalParams {
  std::int32_t op = 0;
  std::int32_t t0 = 0;
  std::int32_t t1 = -1;  // negative: the last scene
  std::vector<float> time_values;
  float trend_denominator = 1.0f;
};

// One operation: a flat record in which only the block of `kind` is
// meaningful; every other block keeps its defaults.
struct ChainOp {
  OpKind kind = kReservedOp;
  std::string expression;  // algebra
  std::string geojson;     // clip
  ReprojectParams reproject;
  FocalParams focal;
  TerrainParams terrain;
  TextureParams texture;
  ZonalParams zonal;
  TemporalParams temporal;  // filled only in the copy inside an ExecutionPlan
};

// How a user wrote the operation, for messages: algebra("B1 * 2"), clip(), ...
inline std::string operation_call(const ChainOp& op) {
  switch (op.kind) {
    case kAlgebraOp: return "algebra(\"" + op.expression + "\")";
    case kClipOp: return "clip()";
    case kReprojectOp: return "reproject()";
    case kFocalOp: return "focal()";
    case kTerrainOp: return "terrain()";
    case kTextureOp: return "texture()";
    case kZonalOp: return "zonal_stats()";
    default: return "";
  }
}

}  // namespace velmorin
