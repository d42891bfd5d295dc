/*
 * Computes per-zone statistics of one raster band under the polygons of a GeoJSON geometry.
 * run_engine_zonal numbers the polygons from 1, builds their zone context, takes a run workspace
 * and sizes chunks from its host budget, then calls reduce_zones. reduce_zones first makes the
 * cached buffers fit and resets the device accumulators, then hands run_overlapped_chunks a load
 * step (read values and paint zone ids into set 0 or 1) and a launch step (reduce that set on its
 * own stream). All chunks of both sets add into the same accumulators, which are read back once at
 * the end and turned into one result per zone.
 */
#include "engine/zonal_engine.h"

#include <cpl_progress.h>
#include <gdal_priv.h>
#include <ogr_geometry.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/gdal_io.h"
#include "engine/run_workspace.h"
#include "engine/source_reader.h"
#include "engine/stream_overlap.h"
#include "kernels/zonal.h"

namespace velmorin {

std::int32_t zonal_chunk_rows(const ZonalChunkSizing& s) {
  const std::uint64_t height = static_cast<std::uint64_t>(s.height);
  const std::uint64_t block = static_cast<std::uint64_t>(s.block_height);
  const std::uint64_t row_bytes = kZonalBytesPerPixel * static_cast<std::uint64_t>(s.width);
  // A raster shorter than one block needs only its height to fit, so the refusal tests the smaller
  // of the two.
  const std::uint64_t smallest = std::min(block, height);
  if (smallest * row_bytes > s.host_budget) {
    refuse_one_block(smallest, smallest * row_bytes, s.host_budget, "host");
  }
  // Example: width 10000 gives 240000 bytes a row; a budget of 1073741824 holds 4473 rows; with
  // 256-row blocks and height 5000, that is 17 whole blocks, 4352 rows.
  return whole_block_rows(s.host_budget / row_bytes, block, height);
}

std::int32_t zonal_source_band(std::int32_t requested, const RasterInfo& source) {
  // The max keeps clamp's upper bound at least 1 even for a source reporting no bands. With 3
  // bands, 5 gives 3 and 0 gives 1.
  return std::clamp(requested, 1, std::max(1, source.band_count));
}

ZoneResult zone_statistics(std::int32_t zone_id, std::int64_t count, double sum,
                           double sum_squares, float minimum, float maximum) {
  ZoneResult zone;
  zone.zone_id = zone_id;
  zone.count = count;
  zone.sum = sum;
  zone.min = minimum;
  zone.max = maximum;
  if (count > 0) {
    const double n = static_cast<double>(count);
    zone.mean = sum / n;
    // One rounding for the difference; rounding can leave a constant zone a
    // tiny negative variance, which is 0.
    const double variance = std::fma(-zone.mean, zone.mean, sum_squares / n);
    // Example: pixels 2 and 4 give count 2, sum 6 and sum of squares 20, so mean 3, variance 10 -
    // 9 = 1 and std_dev 1.
    zone.std_dev = variance > 0.0 ? std::sqrt(variance) : 0.0;
  }
  return zone;
}

namespace {

// Zero fill starts every zone-id plane at 0, the id of pixels outside every zone, and every value
// plane at 0.
template <typename T>
T* mapped_zeroed(std::uint64_t count) {
  const std::uint64_t bytes = count * sizeof(T);
  T* p = static_cast<T*>(device::host_alloc(bytes, device::kHostMapped));
  device::fill(p, 0, bytes);
  return p;
}

// Entries are n_zones + 1 because index 0 collects pixels outside every zone. Set 0 is the slot's
// single input plane, its zone ids and stream; set 1 is the cache members. Run only through
// ensure_chunk_buffers, which releases a half-built cache when an allocation throws.
void build_zonal_buffers(ZonalBufferCache& cache, std::int32_t n_zones, std::int32_t rows,
                         std::int32_t width) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(rows);
  const std::uint64_t entries = static_cast<std::uint64_t>(n_zones) + 1;
  ThreadSlot& slot = cache.slot;
  alloc_single_plane_slot(slot, pixels * sizeof(float));
  slot.zone_ids_host = mapped_zeroed<std::uint16_t>(pixels);
  slot.zone_ids_dev = device::host_device_alias(slot.zone_ids_host);
  slot.zone_count_dev = static_cast<ZoneCount*>(device::device_alloc(entries * sizeof(ZoneCount)));
  slot.zone_sum_dev = static_cast<double*>(device::device_alloc(entries * sizeof(double)));
  slot.zone_sumsq_dev = static_cast<double*>(device::device_alloc(entries * sizeof(double)));
  slot.zone_min_dev = static_cast<float*>(device::device_alloc(entries * sizeof(float)));
  slot.zone_max_dev = static_cast<float*>(device::device_alloc(entries * sizeof(float)));
  slot.zone_count = n_zones;
  cache.zone_ids_host_1 = mapped_zeroed<std::uint16_t>(pixels);
  cache.zone_ids_dev_1 = device::host_device_alias(cache.zone_ids_host_1);
  cache.values_host_1 = mapped_zeroed<float>(pixels);
  cache.values_dev_1 = device::host_device_alias(cache.values_host_1);
  cache.stream_1 = device::stream_create();
}

// Needed before every run, since a cache kept for the same key still holds the previous run's
// sums. Minimum and maximum start at their identities so the first pixel of a zone replaces them.
void reset_accumulators(const ThreadSlot& slot) {
  const std::size_t entries = static_cast<std::size_t>(slot.zone_count) + 1;
  device::fill(slot.zone_count_dev, 0, entries * sizeof(ZoneCount));
  device::fill(slot.zone_sum_dev, 0, entries * sizeof(double));
  device::fill(slot.zone_sumsq_dev, 0, entries * sizeof(double));
  const std::vector<float> minimum(entries, kZoneMinimumIdentity);
  const std::vector<float> maximum(entries, kZoneMaximumIdentity);
  device::copy(slot.zone_min_dev, minimum.data(), entries * sizeof(float),
               device::CopyKind::HostToDevice);
  device::copy(slot.zone_max_dev, maximum.data(), entries * sizeof(float),
               device::CopyKind::HostToDevice);
}

// One of the two sets that chunks alternate between.
struct ZonalBufferSet {
  float* values_host;
  const float* values_dev;
  std::uint16_t* zones_host;
  const std::uint16_t* zones_dev;
  device::Stream* stream;
};

template <typename T>
std::vector<T> read_back(const T* device_array, std::size_t entries) {
  std::vector<T> host(entries);
  device::copy(host.data(), device_array, entries * sizeof(T), device::CopyKind::DeviceToHost);
  return host;
}

// Entry 0, the outside pixels, is read but skipped, so results run from zone 1 to zone_count in id
// order.
std::vector<ZoneResult> read_zone_results(const ThreadSlot& slot) {
  const std::size_t entries = static_cast<std::size_t>(slot.zone_count) + 1;
  const std::vector<ZoneCount> count = read_back(slot.zone_count_dev, entries);
  const std::vector<double> sum = read_back(slot.zone_sum_dev, entries);
  const std::vector<double> sum_squares = read_back(slot.zone_sumsq_dev, entries);
  const std::vector<float> minimum = read_back(slot.zone_min_dev, entries);
  const std::vector<float> maximum = read_back(slot.zone_max_dev, entries);
  std::vector<ZoneResult> results;
  results.reserve(entries - 1);
  for (std::size_t z = 1; z < entries; ++z) {
    results.push_back(zone_statistics(static_cast<std::int32_t>(z), count[z], sum[z],
                                      sum_squares[z], minimum[z], maximum[z]));
  }
  return results;
}

// The zones of a geometry, in id order: a Polygon is zone 1, part i of a
// MultiPolygon zone i + 1 (an empty part keeps its id and covers nothing), the
// Polygon members of a GeometryCollection in order (other members take no
// id); other types have none.
std::vector<const OGRPolygon*> zone_polygons(const OGRGeometry& geometry) {
  std::vector<const OGRPolygon*> polygons;
  // Flattening drops Z and M, so a 3D polygon counts as a Polygon.
  const OGRwkbGeometryType type = OGR_GT_Flatten(geometry.getGeometryType());
  if (type == wkbPolygon) {
    polygons.push_back(geometry.toPolygon());
  } else if (type == wkbMultiPolygon) {
    for (const OGRPolygon* part : *geometry.toMultiPolygon()) polygons.push_back(part);
  } else if (type == wkbGeometryCollection) {
    for (const OGRGeometry* member : *geometry.toGeometryCollection()) {
      if (OGR_GT_Flatten(member->getGeometryType()) == wkbPolygon) {
        polygons.push_back(member->toPolygon());
      }
    }
  }
  return polygons;
}

}  // namespace

void ensure_zonal_buffers(ZonalBufferCache& cache, std::int32_t n_zones, std::int32_t rows,
                          std::int32_t width) {
  ensure_chunk_buffers(cache, {n_zones, rows, width}, release_zonal_buffers,
                       [&] { build_zonal_buffers(cache, n_zones, rows, width); });
  // Runs whether the buffers were rebuilt or kept.
  reset_accumulators(cache.slot);
}

std::vector<ZoneResult> reduce_zones(ZonalBufferCache& cache, const std::string& path,
                                     const RasterInfo& source, std::int32_t band,
                                     const std::vector<ZonePolygon>& zones,
                                     std::int32_t chunk_rows, bool verbose) {
  const std::int32_t width = source.width;
  const std::int32_t height = source.height;
  const std::int32_t n_zones = static_cast<std::int32_t>(zones.size());
  ensure_zonal_buffers(cache, n_zones, chunk_rows, width);

  // The reader takes 0-based band indices, while `band` is 1-based.
  SourceReader reader(path, source, {band - 1});
  try {
    reader.open(1);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("run_engine_zonal: cannot open " + path);
  }

  ThreadSlot& slot = cache.slot;
  const ZonalBufferSet sets[2] = {
      {slot.plane_ptrs_host[0], slot.plane_ptrs_dev[0], slot.zone_ids_host, slot.zone_ids_dev,
       slot.stream},
      {cache.values_host_1, cache.values_dev_1, cache.zone_ids_host_1, cache.zone_ids_dev_1,
       cache.stream_1}};
  // rows(chunk) gives each chunk its own row count, so a shorter last chunk reads, paints and
  // reduces only its rows.
  const RowChunks chunks{height, chunk_rows};
  const std::int64_t count = chunks.count();
  // Both planes are written through host pointers; the kernel reads the same memory through the
  // set's device aliases.
  const auto load = [&](std::int64_t chunk, int set) {
    const std::int32_t row0 = chunks.row0(chunk);
    const std::int32_t rows = chunks.rows(chunk);
    reader.read(0, {0, row0, width, rows}, sets[set].values_host,
                static_cast<std::size_t>(width) * rows);
    rasterize_zones(zones, source, row0, rows, sets[set].zones_host);
  };
  // Whichever set a chunk uses, it adds into the slot's one set of accumulators; the set's stream
  // is returned to run_overlapped_chunks.
  const auto launch = [&](std::int64_t chunk, int set) {
    launch_zonal_reduction(sets[set].values_dev, sets[set].zones_dev,
                           static_cast<std::uint64_t>(width) * chunks.rows(chunk),
                           slot.zone_count_dev, slot.zone_sum_dev, slot.zone_sumsq_dev,
                           slot.zone_min_dev, slot.zone_max_dev, n_zones, sets[set].stream);
    return sets[set].stream;
  };
  // Example: chunk 2 of 4 reports (2 + 1) / 4 = 0.75.
  const auto finish = [&](std::int64_t chunk) {
    if (verbose) {
      GDALTermProgress(static_cast<double>(chunk + 1) / static_cast<double>(count), nullptr,
                       nullptr);
    }
  };

  if (verbose) GDALTermProgress(0.0, nullptr, nullptr);
  run_overlapped_chunks(count, load, launch, finish);
  // Read back only after run_overlapped_chunks returns.
  std::vector<ZoneResult> results = read_zone_results(slot);
  if (verbose) GDALTermProgress(1.0, nullptr, nullptr);
  return results;
}

void run_engine_zonal(const Chain& chain, const RasterInfo& source, ExecutionPlan& plan,
                      bool verbose) {
  const QuietGdalMessages quiet;
  // Cleared first, so an early return for a geometry without polygons, or a throw, leaves no
  // earlier results.
  plan.zone_results.clear();
  const OGRGeometryUniquePtr geometry(
      OGRGeometryFactory::createFromGeoJson(plan.zonal.geojson.c_str(), -1));
  if (!geometry) throw std::runtime_error("zonal_stats: invalid GeoJSON");
  const std::vector<const OGRPolygon*> polygons = zone_polygons(*geometry);
  if (static_cast<std::int64_t>(polygons.size()) > kMaxZones) {
    throw std::runtime_error("zonal_stats: at most " + std::to_string(kMaxZones) +
                             " zones, the geometry has " + std::to_string(polygons.size()));
  }
  if (polygons.empty()) return;
  ZoneContext context;
  context.inverse_geotransform = invert_geotransform(source, "zonal_stats");
  for (std::size_t i = 0; i < polygons.size(); ++i) {
    // Ids run from 1 to the polygon count, which the check above keeps within 65535, so the 16-bit
    // cast does not wrap.
    add_zone_polygon(context, *polygons[i], static_cast<std::uint16_t>(i + 1));
  }

  // The workspace is taken only after the geometry checks, and its budget is read before the chunk
  // rows are sized.
  RunWorkspace workspace(EngineKind::Zonal);
  EngineCaches& caches = workspace.caches();
  const std::uint64_t budget = workspace.budget();
  const std::int32_t rows =
      zonal_chunk_rows({budget, source.width, source.height, source.block_height});
  plan.zone_results = reduce_zones(caches.zonal, chain.path, source,
                                   zonal_source_band(plan.zonal.band, source), context.zones,
                                   rows, verbose);
}

}  // namespace velmorin
