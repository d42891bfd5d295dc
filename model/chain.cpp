/*
 * Builds the lazy pipeline records without reading any pixel. Most builders check their arguments,
 * turn names into numeric codes from the named-code tables, fill one ChainOp and return a shared
 * copy of the receiver with that op appended, so the receiver's ops never change and it can serve
 * as a branch point. with_zonal instead returns its copy by value. terrain alone reads the
 * source's description, to turn the geotransform into a ground cell size. StackChain reads every
 * scene when it is constructed and refuses scenes of differing size; its builders record only
 * algebra and reprojection ops.
 */
#include "model/chain.h"

#include <ogr_spatialref.h>

#include <bitset>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmorin {
namespace {

// Ground length of one degree, applied to both axes of a geographic grid; x is then also scaled by
// the cosine of the latitude.
constexpr double kMetresPerDegree = 111320.0;
constexpr double kPi = 3.14159265358979323846;

// Linear search by exact, case-sensitive name; an unknown name gives null, which code_or_throw
// turns into an error worded by the caller.
template <std::size_t N>
const NamedCode* find_code(const NamedCode (&table)[N], const std::string& name) {
  for (const NamedCode& entry : table) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// The message is `what` followed by the name, e.g. "Unknown focal shape: " + "sqare".
std::int32_t code_or_throw(const NamedCode* entry, const std::string& what,
                           const std::string& name) {
  if (!entry) throw std::runtime_error(what + name);
  return entry->code;
}

// Texture features stay names rather than codes, so only their membership in kGlcmFeatureNames is
// checked.
bool is_glcm_feature(const std::string& name) {
  for (const char* feature : kGlcmFeatureNames) {
    if (name == feature) return true;
  }
  return false;
}

// Shared by Chain::reproject and StackChain::reproject; the resampling name becomes a code through
// resample_mode_code, and the extent fields are left as ReprojectParams sets them.
ReprojectParams reproject_params(const std::string& target_crs, double res_x, double res_y,
                                 const std::string& resampling, double nodata) {
  ReprojectParams params;
  params.target_crs = target_crs;
  params.res_x = res_x;
  params.res_y = res_y;
  params.resampling = resample_mode_code(resampling);
  params.nodata = nodata;
  return params;
}

// Every builder's result: a full copy of the receiver with one more operation.
template <typename Pipeline>
std::shared_ptr<Pipeline> with_op(const Pipeline& receiver, const ChainOp& op) {
  // The copy takes the path or files and every earlier op, and for a Chain it shares source_owner,
  // so the receiver can still be extended in another direction.
  auto copy = std::make_shared<Pipeline>(receiver);
  copy->ops.push_back(op);
  return copy;
}

ChainOp algebra_op(const std::string& expression) {
  ChainOp op;
  op.kind = kAlgebraOp;
  op.expression = expression;
  return op;
}

// Ground size of one cell. Geographic grids are converted from degrees with
// one factor per degree, x shrunk by the cosine of the latitude at the
// raster's vertical middle on its west edge.
void set_cell_size(const RasterInfo& info, TerrainParams& terrain) {
  // Each cell size is the length of a geotransform column vector, so a rotated grid keeps its true
  // spacing; e.g. gt[1] = 30 and gt[4] = 0 give cell_x = 30.
  const double* gt = info.geotransform;
  double cell_x = std::sqrt(gt[1] * gt[1] + gt[4] * gt[4]);
  double cell_y = std::sqrt(gt[2] * gt[2] + gt[5] * gt[5]);
  if (!info.wkt.empty()) {
    OGRSpatialReference reference;
    reference.SetFromUserInput(info.wkt.c_str());
    if (reference.IsGeographic()) {
      // Example: gt[3] = 60, gt[5] = -0.001 and height 2000 give latitude 59; a cell_x of 0.001
      // then becomes cos(59°) * 0.001 * 111320, about 57.3, and cell_y becomes 111.32.
      const double latitude = gt[3] + (0.5 * info.height) * gt[5];
      cell_x = std::cos(latitude * kPi / 180.0) * cell_x * kMetresPerDegree;
      cell_y = kMetresPerDegree * cell_y;
    }
  }
  // Narrowed to float only after the degree conversion, which is done in double.
  terrain.cell_x = static_cast<float>(cell_x);
  terrain.cell_y = static_cast<float>(cell_y);
}

}  // namespace

Chain::Chain(std::string path) : path(std::move(path)) {}

Chain::Chain(const Chain&) = default;

std::shared_ptr<Chain> Chain::algebra(const std::string& expression) const {
  return with_op(*this, algebra_op(expression));
}

std::shared_ptr<Chain> Chain::clip(const std::string& geojson) const {
  ChainOp op;
  op.kind = kClipOp;
  op.geojson = geojson;
  return with_op(*this, op);
}

std::shared_ptr<Chain> Chain::reproject(const std::string& target_crs, double res_x, double res_y,
                                        const std::string& resampling, double nodata,
                                        double te_xmin, double te_ymin, double te_xmax,
                                        double te_ymax) const {
  ChainOp op;
  op.kind = kReprojectOp;
  op.reproject = reproject_params(target_crs, res_x, res_y, resampling, nodata);
  // Only the x bounds decide whether an extent was given (NaN counts as given).
  if (te_xmin != 0.0 || te_xmax != 0.0) {
    op.reproject.has_extent = true;
    op.reproject.te_xmin = te_xmin;
    op.reproject.te_ymin = te_ymin;
    op.reproject.te_xmax = te_xmax;
    op.reproject.te_ymax = te_ymax;
  }
  return with_op(*this, op);
}

std::shared_ptr<Chain> Chain::focal(const std::string& stat, int radius, const std::string& shape,
                                    bool clamp_border) const {
  ChainOp op;
  op.kind = kFocalOp;
  // Both names are resolved before the radius is checked, so an unknown name is reported ahead of
  // a negative radius.
  op.focal.stat = code_or_throw(find_code(kFocalStatNames, stat), "Unknown focal stat: ", stat);
  op.focal.shape =
      code_or_throw(find_code(kFocalShapeNames, shape), "Unknown focal shape: ", shape);
  // The engine reads `radius` rows above and below every chunk.
  if (radius < 0) throw std::runtime_error("focal: radius must be 0 or more");
  op.focal.radius = radius;
  op.focal.clamp_border = clamp_border;
  return with_op(*this, op);
}

std::shared_ptr<Chain> Chain::terrain(const std::vector<std::string>& metrics,
                                      const std::string& unit, double sun_azimuth,
                                      double sun_altitude, const std::string& method) const {
  // The description is read when the op is built, solely so that set_cell_size can use its
  // geotransform and WKT.
  const RasterInfo info = read_raster_info(path);
  ChainOp op;
  op.kind = kTerrainOp;
  TerrainParams& terrain = op.terrain;
  // An empty metric list stands for slope alone.
  terrain.metrics = metrics.empty() ? std::vector<std::string>{"slope"} : metrics;
  set_cell_size(info, terrain);
  for (const std::string& name : terrain.metrics) {
    // Each metric's code is OR-ed into the mask and metric_count is the number of set bits, so a
    // name given twice adds nothing to the count, although it stays twice in `metrics`.
    terrain.metric_mask |= static_cast<std::uint32_t>(
        code_or_throw(find_code(kTerrainMetricNames, name), "Unknown terrain metric: ", name));
  }
  terrain.metric_count = static_cast<std::int32_t>(std::bitset<32>(terrain.metric_mask).count());
  terrain.unit = unit;
  terrain.sun_azimuth = sun_azimuth;
  terrain.sun_altitude = sun_altitude;
  terrain.method = method;
  return with_op(*this, op);
}

std::shared_ptr<Chain> Chain::texture(const std::vector<std::string>& features, int window,
                                      int levels, const std::string& direction_mode, bool log_scale,
                                      float val_min, float val_max) const {
  // A window is centred on its pixel; the kernel's per-window arrays hold
  // 128 levels.
  if (window < 1 || window % 2 == 0) {
    throw std::runtime_error("texture: window must be an odd number of 1 or more");
  }
  if (window > kGlcmMaxWindow) {
    throw std::runtime_error("texture: window must be at most " + std::to_string(kGlcmMaxWindow));
  }
  if (levels < 1 || levels > kGlcmMaxLevels) {
    throw std::runtime_error("texture: levels must be from 1 to " + std::to_string(kGlcmMaxLevels));
  }
  ChainOp op;
  op.kind = kTextureOp;
  TextureParams& texture = op.texture;
  texture.window = window;
  // Any mode other than "separate" averages the directions; "separate" gives four output bands per
  // feature, counted over all kGlcmFeatureCount features and not only the requested ones.
  texture.average_directions = direction_mode != "separate";
  texture.out_bands = texture.average_directions ? kGlcmFeatureCount : 4 * kGlcmFeatureCount;
  // Equal bounds, such as 0 and 0, set auto_range; the bounds are still stored as given.
  texture.auto_range = val_min == val_max;
  // No features means every name in kGlcmFeatureNames; otherwise every requested name is checked
  // before any is stored.
  if (features.empty()) {
    texture.features.assign(kGlcmFeatureNames.begin(), kGlcmFeatureNames.end());
  } else {
    for (const std::string& name : features) {
      if (!is_glcm_feature(name)) throw std::runtime_error("Unknown GLCM feature: " + name);
    }
    texture.features = features;
  }
  texture.levels = levels;
  texture.log_scale = log_scale;
  texture.val_min = val_min;
  texture.val_max = val_max;
  return with_op(*this, op);
}

Chain Chain::with_zonal(const std::string& geojson, const std::vector<std::string>& stats,
                        int band) const {
  // A plain value copy rather than a shared one, with the zonal op pushed directly instead of
  // through with_op.
  Chain copy(*this);
  ChainOp op;
  op.kind = kZonalOp;
  op.zonal.geojson = geojson;
  op.zonal.stats = stats;
  op.zonal.band = band;
  copy.ops.push_back(op);
  return copy;
}

StackChain::StackChain(std::vector<std::string> files_in) : files(std::move(files_in)) {
  if (files.empty()) throw std::runtime_error("open_stack: empty file list");
  // Sized up front so that scenes[i] describes files[i].
  scenes.resize(files.size());
  // Every scene is read before any size is compared.
  for (std::size_t i = 0; i < files.size(); ++i) scenes[i] = read_raster_info(files[i]);
  const RasterInfo& first = scenes.front();
  for (std::size_t i = 1; i < scenes.size(); ++i) {
    const RasterInfo& scene = scenes[i];
    // Only width and height are compared, so scenes whose CRS or geotransform differ are still
    // accepted.
    if (scene.width != first.width || scene.height != first.height) {
      throw std::runtime_error("open_stack: scene " + std::to_string(i) + " size (" +
                               std::to_string(scene.width) + "x" + std::to_string(scene.height) +
                               ") differs from scene 0 (" + std::to_string(first.width) + "x" +
                               std::to_string(first.height) + "). Reproject first.");
    }
  }
}

StackChain::StackChain(const StackChain&) = default;

std::shared_ptr<StackChain> StackChain::algebra(const std::string& expression) const {
  return with_op(*this, algebra_op(expression));
}

std::shared_ptr<StackChain> StackChain::reproject(const std::string& target_crs, double res_x,
                                                  double res_y, const std::string& resampling,
                                                  double nodata) const {
  ChainOp op;
  op.kind = kReprojectOp;
  // Takes no extent arguments, so a stack reprojection never sets has_extent here.
  op.reproject = reproject_params(target_crs, res_x, res_y, resampling, nodata);
  return with_op(*this, op);
}

}  // namespace velmorin
