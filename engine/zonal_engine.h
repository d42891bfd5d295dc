// The zonal statistics engine: count, sum, mean, standard deviation, minimum
// and maximum of one source band under each polygon of a geometry, reduced
// chunk by chunk on one thread while the next chunk is read and painted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/workspace.h"
#include "model/chain.h"
#include "model/execution_plan.h"
#include "model/scan_conversion.h"
#include "model/zone_result.h"

namespace velmorin {

// Zone ids are 16-bit; 0 marks pixels outside every zone.
constexpr std::int64_t kMaxZones = 65535;

// Host bytes a chunk is sized at per pixel: two value planes, two zone planes
// and the slot's output plane take 16; the rest is left to GDAL's reads.
constexpr std::uint64_t kZonalBytesPerPixel = 24;

struct ZonalChunkSizing {
  std::uint64_t host_budget;  // bytes
  std::int32_t width;
  std::int32_t height;
  std::int32_t block_height;
};

// Rows of every chunk but perhaps the last: as many whole source blocks as
// the budget holds, at least one, at most the height. Refused with a
// "MemoryError: " message when one block of rows does not fit the budget.
std::int32_t zonal_chunk_rows(const ZonalChunkSizing& s);

// The 1-based band that zonal statistics read: `requested` clamped to the
// source's bands.
std::int32_t zonal_source_band(std::int32_t requested, const RasterInfo& source);

// The statistics of one zone from its accumulators. Mean and population
// standard deviation in double; a zone without pixels has mean and std 0 and
// keeps the accumulator identities as its minimum and maximum.
ZoneResult zone_statistics(std::int32_t zone_id, std::int64_t count, double sum,
                           double sum_squares, float minimum, float maximum);

// Makes `cache` fit the key and resets its accumulators. A failed build
// leaves the cache invalid and empty.
void ensure_zonal_buffers(ZonalBufferCache& cache, std::int32_t n_zones, std::int32_t rows,
                          std::int32_t width);

// Reduces band `band` (1-based) of the raster at `path` under `zones`, in
// chunks of `chunk_rows` rows; one result per zone, in zone order.
std::vector<ZoneResult> reduce_zones(ZonalBufferCache& cache, const std::string& path,
                                     const RasterInfo& source, std::int32_t band,
                                     const std::vector<ZonePolygon>& zones,
                                     std::int32_t chunk_rows, bool verbose);

// Reads the plan's zonal GeoJSON and band and fills plan.zone_results.
// Refuses more than kMaxZones zones and a singular geotransform before any
// pixel is read; a geometry without polygons gives no results and reads nothing.
void run_engine_zonal(const Chain& chain, const RasterInfo& source, ExecutionPlan& plan,
                      bool verbose);

}  // namespace velmorin
