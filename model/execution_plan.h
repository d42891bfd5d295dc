// Everything one run needs besides the pixels, compiled from a chain.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernels/records.h"
#include "model/operations.h"
#include "model/raster_info.h"
#include "model/scan_conversion.h"
#include "model/zone_result.h"

class GDALRasterBand;
class GDALDataset;

namespace velmorin {

// Receives one finished strip: its size, its pixels and its first row.
using ChunkSink = std::function<void(int cols, int rows, float* data, int row0)>;

struct ExecutionPlan {
  std::vector<Instruction> program;  // of the last algebra operation
  std::vector<std::int32_t> bands;   // 0-based source bands; entry i is band slot i
  bool has_clip = false;
  SpanMap clip_spans;                  // per absolute row of the output grid
  GDALRasterBand* out_band = nullptr;  // not owned
  GDALDataset* out_dataset = nullptr;  // not owned; receives multi-band strips
  ChunkSink memory_sink;
  ChunkSink stream_sink;
  bool has_reproject = false;
  ReprojectParams reproject;  // of the first reprojection
  RasterInfo target;          // grid of the first reprojection
  bool has_focal = false;
  FocalParams focal;
  std::int32_t out_bands = 1;
  bool has_terrain = false;
  TerrainParams terrain;
  bool has_texture = false;
  TextureParams texture;
  bool has_zonal = false;
  ZonalParams zonal;
  std::vector<ZoneResult> zone_results;
  bool has_temporal = false;
  TemporalParams temporal;
  std::int32_t scene_count = 0;
  std::vector<std::string> scene_paths;
};

// Whether the plan has a focal, terrain or texture operation, which the
// neighbourhood engine runs.
inline bool has_neighbourhood(const ExecutionPlan& plan) {
  return plan.has_focal || plan.has_terrain || plan.has_texture;
}

// Compiles `ops` against `source`, the description just read from the
// chain's path. Throws std::runtime_error (and the "stoi"/"stof" errors of
// the expression compiler); a failure leaves no plan.
ExecutionPlan build_execution_plan(const std::vector<ChainOp>& ops, const RasterInfo& source);

}  // namespace velmorin
