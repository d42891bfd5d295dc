// The terminal calls of a Chain: its output grid, a GeoTIFF on disk or in
// object storage, and a result in memory.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/execute.h"
#include "engine/not_built.h"
#include "engine/raster_result.h"
#include "engine/workspace.h"
#include "model/chain.h"
#include "model/reproject_grid.h"

namespace velmorin {

namespace {

struct PlanSummary {
  ExecutionPlan plan;
  std::int32_t bands;
};

// Compiles the chain once up front, so that a refused chain fails before
// anything is created.
PlanSummary compile(const Chain& chain) {
  ExecutionPlan plan = build_execution_plan(chain.ops, read_raster_info(chain.path));
  require_built(plan);
  const std::int32_t bands = plan_output_bands(plan);
  return {std::move(plan), bands};
}

struct DatasetCloser {
  void operator()(GDALDataset* ds) const { GDALClose(ds); }
};

// Removes the scratch file on every path out of save_s3.
struct ScratchFile {
  std::string path;
  ~ScratchFile() {
    if (!path.empty()) VSIUnlink(path.c_str());
  }
};

// A scratch file that nobody can predict or pre-create: made exclusively,
// with a random part, readable by its owner only.
std::string create_scratch_file() {
  std::string name = "/tmp/velmorin_s3_" + std::to_string(getpid()) + "_XXXXXX.tif";
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) throw std::runtime_error("Cannot create scratch file: " + name);
  close(fd);
  return name;
}

}  // namespace

RasterInfo Chain::output_info() const {
  RasterInfo src = read_raster_info(path);
  for (const ChainOp& op : ops) {
    if (op.kind == kReprojectOp) return compute_reproject_grid(src, op.reproject);
  }
  return src;
}

void Chain::save_local(const std::string& out_path, bool verbose) const {
  const PlanSummary compiled = compile(*this);
  const RasterInfo out = output_info();

  GDALAllRegister();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  char** options = nullptr;
  options = CSLSetNameValue(options, "TILED", "YES");
  options = CSLSetNameValue(options, "BLOCKXSIZE", "512");
  options = CSLSetNameValue(options, "BLOCKYSIZE", "512");
  options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
  options = CSLSetNameValue(options, "PREDICTOR", "3");
  options = CSLSetNameValue(options, "BIGTIFF", "YES");
  // Compression dominates the run; GDAL's own worker threads keep it off the
  // write lock. The file holds the same blocks either way.
  options = CSLSetNameValue(options, "NUM_THREADS", "ALL_CPUS");
  GDALDataset* raw = driver ? driver->Create(out_path.c_str(), out.width, out.height, compiled.bands,
                                             GDT_Float32, options)
                            : nullptr;
  CSLDestroy(options);
  if (!raw) throw std::runtime_error("Cannot create output: " + out_path);
  std::unique_ptr<GDALDataset, DatasetCloser> dataset(raw);

  double gt[6];
  std::copy(std::begin(out.geotransform), std::end(out.geotransform), gt);
  dataset->SetGeoTransform(gt);
  if (!out.wkt.empty()) dataset->SetProjection(out.wkt.c_str());

  execute(dataset->GetRasterBand(1), nullptr, nullptr, verbose);
  // Closing completes the file; a failure there (a full disk) is an error too.
  CPLErrorReset();
  GDALClose(dataset.release());
  if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
    throw std::runtime_error("Write failed: " + out_path + ": " + CPLGetLastErrorMsg());
  }
}

void Chain::save_s3(const std::string& s3_path, bool verbose) const {
  ScratchFile scratch{create_scratch_file()};
  save_local(scratch.path, verbose);
  if (verbose) {
    std::printf("\n[save_s3] Uploading %s \xE2\x86\x92 %s\n", scratch.path.c_str(), s3_path.c_str());
    std::fflush(stdout);
  }
  if (CPLCopyFile(s3_path.c_str(), scratch.path.c_str()) != 0) {
    throw std::runtime_error(
        "S3 upload failed. Ensure the path starts with /vsis3/ and AWS credentials are valid.");
  }
}

std::shared_ptr<RasterResult> Chain::to_memory(bool verbose) const {
  const PlanSummary compiled = compile(*this);
  const RasterInfo out = output_info();
  const bool neighbourhood = compiled.plan.has_focal || compiled.plan.has_terrain || compiled.plan.has_texture;

  const std::uint64_t needed = static_cast<std::uint64_t>(out.height) * static_cast<std::uint64_t>(out.width) *
                               static_cast<std::uint64_t>(compiled.bands) * 4;
  const double share = neighbourhood ? 0.08 : 0.7;
  const std::uint64_t allowed =
      static_cast<std::uint64_t>(static_cast<double>(available_host_memory()) * share);
  if (needed > allowed) {
    throw std::runtime_error("MemoryError: raster requires " + std::to_string(needed >> 20) + " MB but only " +
                             std::to_string(allowed >> 20) +
                             " MB is safely available for output allocation (pipeline mode: " +
                             (neighbourhood ? "focal/terrain/texture" : "standard") +
                             "). Use iter_begin() to stream chunks instead.");
  }

  auto result = std::make_shared<RasterResult>();
  result->width = out.width;
  result->height = out.height;
  result->bands = compiled.bands;
  result->info = out;
  result->proj = out.wkt;
  std::copy(std::begin(out.geotransform), std::end(out.geotransform), result->geotransform.begin());
  try {
    result->data.resize(needed / 4);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("MemoryError: raster requires " + std::to_string(needed >> 20) +
                             " MB but allocation failed. Use iter_begin() to stream chunks instead.");
  }
  execute(nullptr, result.get(), nullptr, verbose);
  return result;
}

}  // namespace velmorin
