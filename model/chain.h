// The lazy pipeline objects. Both are immutable once built: every builder
// copies its receiver, appends one operation and returns the copy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "model/operations.h"
#include "model/raster_info.h"
#include "model/zone_result.h"

class GDALRasterBand;

namespace velmorin {

struct RasterResult;  // engine layer
struct ChunkQueue;    // engine layer

struct Chain {
  std::string path;
  std::vector<ChainOp> ops;
  // Keeps a source that a run made (the in-memory file of a temporal
  // result) while any Chain that can read it lives: copies share it.
  std::shared_ptr<const void> source_owner;

  explicit Chain(std::string path);
  Chain(const Chain&);

  std::shared_ptr<Chain> algebra(const std::string& expression) const;
  std::shared_ptr<Chain> clip(const std::string& geojson) const;
  std::shared_ptr<Chain> reproject(const std::string& target_crs, double res_x, double res_y,
                                   const std::string& resampling, double nodata, double te_xmin,
                                   double te_ymin, double te_xmax, double te_ymax) const;
  std::shared_ptr<Chain> focal(const std::string& stat, int radius, const std::string& shape,
                               bool clamp_border) const;
  // Reads the source's description for the ground cell size.
  std::shared_ptr<Chain> terrain(const std::vector<std::string>& metrics, const std::string& unit,
                                 double sun_azimuth, double sun_altitude,
                                 const std::string& method) const;
  std::shared_ptr<Chain> texture(const std::vector<std::string>& features, int window, int levels,
                                 const std::string& direction_mode, bool log_scale, float val_min,
                                 float val_max) const;
  // The private copy that zonal statistics compile: *this plus one zonal record.
  Chain with_zonal(const std::string& geojson, const std::vector<std::string>& stats,
                   int band) const;

  // Defined by the engine layer.
  std::vector<ZoneResult> zonal_stats(const std::string& geojson,
                                      const std::vector<std::string>& stats, int band,
                                      bool verbose) const;
  void execute(GDALRasterBand* out_band, RasterResult* result, std::shared_ptr<ChunkQueue> queue,
               bool verbose) const;
  RasterInfo output_info() const;
  void save_local(const std::string& path, bool verbose) const;
  void save_s3(const std::string& s3_path, bool verbose) const;
  std::shared_ptr<RasterResult> to_memory(bool verbose) const;
  std::shared_ptr<ChunkQueue> iter_begin(int buf_chunks) const;
};

struct StackChain {
  std::vector<std::string> files;
  std::vector<RasterInfo> scenes;  // one per file, all of the size of scene 0
  std::vector<ChainOp> ops;        // stored only; temporal reductions refuse them

  // Reads every scene, then checks that all have the size of scene 0.
  explicit StackChain(std::vector<std::string> files);
  StackChain(const StackChain&);

  std::shared_ptr<StackChain> algebra(const std::string& expression) const;
  std::shared_ptr<StackChain> reproject(const std::string& target_crs, double res_x, double res_y,
                                        const std::string& resampling, double nodata) const;

  // Defined by the engine layer.
  std::shared_ptr<Chain> temporal(const std::string& op, int t0, int t1,
                                  const std::string& baseline,
                                  const std::vector<float>& time_values) const;
};

}  // namespace velmorin
