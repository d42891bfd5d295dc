// The terminal calls of a Chain: its output grid, a GeoTIFF on disk or in
// object storage, and a result in memory.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/execute.h"
#include "engine/pending_output.h"
#include "engine/raster_result.h"
#include "engine/workspace.h"
#include "model/chain.h"
#include "model/gdal_dataset.h"
#include "model/reproject_grid.h"

namespace velmorin {

namespace {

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

RasterInfo Chain::output_info() const { return output_grid(ops, read_raster_info(path)); }

void Chain::save_local(const std::string& out_path, bool verbose) const {
  PreparedRun run = prepare_run(*this);
  const RasterInfo& out = run.output;

  // The run writes a file of its own beside the output; only a completed run
  // replaces what is at the path, so a failure leaves that as it was, and a
  // chain saved over its own source reads the old file to the end.
  PendingOutput pending(out_path);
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
  DatasetPtr dataset(driver ? driver->Create(pending.path().c_str(), out.width, out.height,
                                             run.output_bands, GDT_Float32, options)
                            : nullptr);
  CSLDestroy(options);
  if (!dataset) throw std::runtime_error("Cannot create output: " + out_path);

  double gt[6];
  std::copy(std::begin(out.geotransform), std::end(out.geotransform), gt);
  dataset->SetGeoTransform(gt);
  if (!out.wkt.empty()) dataset->SetProjection(out.wkt.c_str());
  // Pixels of nodata come out as NaN, so the output declares NaN as its
  // nodata; a reprojection writes its own nodata value instead.
  if (uses_reproject_engine(run.plan)) {
    dataset->GetRasterBand(1)->SetNoDataValue(run.plan.reproject.nodata);
  } else if (declares_nodata(run.source, run.plan.bands)) {
    for (int b = 1; b <= run.output_bands; ++b) {
      dataset->GetRasterBand(b)->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
    }
  }

  // Several bands go to the dataset: the neighbourhood engine writes each.
  if (run.output_bands > 1) {
    run.plan.out_dataset = dataset.get();
  } else {
    run.plan.out_band = dataset->GetRasterBand(1);
  }
  run_prepared(*this, run, nullptr, verbose);
  // Closing completes the file; a failure there (a full disk) is an error too.
  CPLErrorReset();
  GDALClose(dataset.release());
  if (CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal) {
    throw std::runtime_error("Write failed: " + out_path + ": " + CPLGetLastErrorMsg());
  }
  pending.commit();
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
  PreparedRun run = prepare_run(*this);
  const RasterInfo& out = run.output;
  const bool neighbourhood = uses_focal_engine(run.plan);

  const std::uint64_t needed = static_cast<std::uint64_t>(out.height) * static_cast<std::uint64_t>(out.width) *
                               static_cast<std::uint64_t>(run.output_bands) * 4;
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
  result->bands = run.output_bands;
  result->info = out;
  result->proj = out.wkt;
  std::copy(std::begin(out.geotransform), std::end(out.geotransform), result->geotransform.begin());
  try {
    result->data.resize(needed / 4);
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("MemoryError: raster requires " + std::to_string(needed >> 20) +
                             " MB but allocation failed. Use iter_begin() to stream chunks instead.");
  }
  run.plan.memory_sink = execute_memory_sink(result.get());
  run_prepared(*this, run, nullptr, verbose);
  return result;
}

}  // namespace velmorin
