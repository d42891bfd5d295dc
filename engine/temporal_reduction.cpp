// StackChain.temporal: the reduction of a stack into a new Chain over an
// in-memory GeoTIFF, which lives as long as a Chain that can read it.
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/execute.h"
#include "engine/raster_result.h"
#include "engine/temporal_engine.h"
#include "model/chain.h"
#include "model/gdal_dataset.h"

namespace velmorin {

namespace {

// Deleted once the last Chain that names it is gone.
class InMemoryFile {
 public:
  explicit InMemoryFile(std::string path) : path_(std::move(path)) {}
  ~InMemoryFile() { VSIUnlink(path_.c_str()); }
  InMemoryFile(const InMemoryFile&) = delete;
  InMemoryFile& operator=(const InMemoryFile&) = delete;

 private:
  std::string path_;
};

// A number no other result of the process has used.
std::string next_result_path() {
  static std::atomic<std::uint64_t> next{0};
  return "/vsimem/velmorin_temporal_" + std::to_string(next++) + ".tif";
}

bool any_scene_declares_nodata(const std::vector<RasterInfo>& scenes) {
  for (const RasterInfo& scene : scenes) {
    if (declares_nodata(scene, {0})) return true;
  }
  return false;
}

// One Float32 band on scene 0's grid; NaN is its nodata where the scenes
// declared one, since their nodata pixels reduce to NaN.
void write_result(const std::string& path, const RasterResult& result, const RasterInfo& grid,
                  bool nan_nodata) {
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  DatasetPtr dataset(driver ? driver->Create(path.c_str(), result.width, result.height, 1,
                                             GDT_Float32, nullptr)
                            : nullptr);
  const auto fail = [&] {
    throw std::runtime_error("temporal: cannot write the in-memory result " + path + ": " +
                             CPLGetLastErrorMsg());
  };
  if (!dataset) fail();
  dataset->SetProjection(grid.wkt.c_str());
  double gt[6];
  std::copy(std::begin(grid.geotransform), std::end(grid.geotransform), gt);
  dataset->SetGeoTransform(gt);
  GDALRasterBand* band = dataset->GetRasterBand(1);
  if (nan_nodata) band->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
  CPLErrorReset();
  if (band->RasterIO(GF_Write, 0, 0, result.width, result.height,
                     const_cast<float*>(result.data.data()), result.width, result.height,
                     GDT_Float32, 0, 0, nullptr) != CE_None) {
    fail();
  }
  GDALClose(dataset.release());
  if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) fail();
}

}  // namespace

std::shared_ptr<Chain> StackChain::temporal(const std::string& op, int t0, int t1,
                                            const std::string& /*baseline: no effect*/,
                                            const std::vector<float>& time_values) const {
  const auto code = temporal_op_codes().find(op);
  if (code == temporal_op_codes().end()) {
    throw std::runtime_error("StackChain::temporal: unknown op '" + op + "'");
  }
  if (!ops.empty()) {
    throw std::runtime_error(
        "temporal reads band 1 of each scene as it is, so the stack's algebra() and "
        "reproject() operations would be ignored: apply them to the scenes first (save each "
        "scene's Chain and open the results with open_stack).");
  }
  const std::int32_t n = static_cast<std::int32_t>(files.size());
  const RasterInfo& grid = scenes.front();

  ExecutionPlan plan;
  plan.has_temporal = true;
  plan.temporal = temporal_params(code->second, t0, t1, time_values, n);
  plan.scene_count = n;
  plan.scene_paths = files;
  RasterResult result;
  result.width = grid.width;
  result.height = grid.height;
  result.data.resize(static_cast<std::size_t>(grid.width) * static_cast<std::size_t>(grid.height));
  plan.memory_sink = execute_memory_sink(&result);
  run_engine_temporal(scenes, plan);

  Chain reduced(next_result_path());
  // Owned before it is written, so that a failed write removes it too.
  reduced.source_owner = std::make_shared<const InMemoryFile>(reduced.path);
  write_result(reduced.path, result, grid, any_scene_declares_nodata(scenes));
  return reduced.algebra("B1");
}

}  // namespace velmorin
