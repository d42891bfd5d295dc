// Per-thread GPU workspaces and the process-wide caches that outlive a run,
// so that a second run of the same shape allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/device.h"
#include "kernels/records.h"

class GDALDataset;
class GDALRasterBand;

namespace velmorin {

constexpr std::uint64_t kArenaAlignment = 256;

// One worker's GPU workspace; every member is empty until a fill.
struct ThreadSlot {
  // Common part.
  float* planes_host = nullptr;  // mapped, write-combined input planes
  std::vector<float*> plane_ptrs_host;
  std::vector<float*> plane_ptrs_dev;
  float* out_host = nullptr;  // mapped output plane
  float* out_dev = nullptr;
  float** plane_table_dev = nullptr;
  GpuSpanRow* span_rows_host = nullptr;
  GpuSpanRow* span_rows_dev = nullptr;
  device::Stream* stream = nullptr;

  // Reprojection part.
  float* window_host = nullptr;
  std::vector<float*> window_planes;
  std::vector<device::Array2D*> arrays;
  std::vector<device::Texture> textures_host;
  device::Texture* texture_table_dev = nullptr;
  float* grid_x_dev = nullptr;
  float* grid_y_dev = nullptr;
  float* warped_dev = nullptr;
  float** warped_table_dev = nullptr;

  // Focal part.
  float* halo_host = nullptr;
  float* halo_dev = nullptr;
  float* focal_out_dev = nullptr;
  std::uint64_t halo_bytes = 0;
  std::int32_t focal_out_bands = 0;

  // Zonal part: counts and sums in 64 bits (see kernels/zonal.h).
  std::uint16_t* zone_ids_host = nullptr;
  std::uint16_t* zone_ids_dev = nullptr;
  std::int64_t* zone_count_dev = nullptr;
  double* zone_sum_dev = nullptr;
  double* zone_sumsq_dev = nullptr;
  float* zone_min_dev = nullptr;
  float* zone_max_dev = nullptr;
  std::int32_t zone_count = 0;

  // Temporal part.
  float* scene_stack_dev = nullptr;
  float** scene_table_dev = nullptr;
};

// A device copy of a slot's table (band planes, textures); freed with device_free.
template <typename T>
T* upload_table(const std::vector<T>& entries) {
  const std::size_t bytes = sizeof(T) * entries.size();
  T* table = static_cast<T*>(device::device_alloc(bytes));
  device::copy(table, entries.data(), bytes, device::CopyKind::HostToDevice);
  return table;
}

// Given a slot's planes_host (n_planes planes plane_bytes apart) and
// out_host, wherever they were allocated: the plane pointers, their device
// aliases, out_dev and the device plane table.
void point_slot_planes(ThreadSlot& slot, std::uint64_t plane_bytes, std::int32_t n_planes);

void alloc_thread_slot(ThreadSlot& slot, std::uint64_t plane_bytes, std::int32_t n_planes,
                       std::int32_t n_span_rows);
void alloc_single_plane_slot(ThreadSlot& slot, std::uint64_t plane_bytes);
void release_thread_slot(ThreadSlot& slot);

// The shape that a single-thread engine's buffers were built for.
struct ChunkBuffersKey {
  std::int32_t count = 0;  // zones or scenes
  std::int32_t rows = 0;
  std::int32_t width = 0;
  bool operator==(const ChunkBuffersKey&) const = default;
};

// The zonal engine's buffers: set 0 is the slot's input plane, zone plane
// and stream, set 1 the members below; both sets are mapped.
struct ZonalBufferCache {
  bool valid = false;
  ChunkBuffersKey key;  // zones, chunk rows, width
  ThreadSlot slot;
  std::uint16_t* zone_ids_host_1 = nullptr;
  std::uint16_t* zone_ids_dev_1 = nullptr;
  float* values_host_1 = nullptr;
  float* values_dev_1 = nullptr;
  device::Stream* stream_1 = nullptr;
};
// Frees whatever the cache holds (also after a failed build) and marks it invalid.
void release_zonal_buffers(ZonalBufferCache& cache);

// The temporal engine's buffers: the scene stack and its table in the
// slot's temporal part, the slot's mapped output plane and stream, and two
// sets of page-locked read buffers of one plane per scene.
struct TemporalBufferCache {
  bool valid = false;
  ChunkBuffersKey key;  // scenes, chunk rows, width
  ThreadSlot slot;
  std::vector<float*> read_sets[2];
};
// Frees whatever the cache holds (also after a failed build) and marks it invalid.
void release_temporal_buffers(TemporalBufferCache& cache);

// Keeps a single-thread engine's `cache` when it was built for `key`, else
// releases it and runs build(); a failed build leaves it released.
template <typename Cache, typename Build>
void ensure_chunk_buffers(Cache& cache, const ChunkBuffersKey& key, void (*release)(Cache&),
                          Build&& build) {
  if (cache.valid && cache.key == key) return;
  release(cache);
  try {
    build();
  } catch (...) {
    release(cache);
    throw;
  }
  cache.key = key;
  cache.valid = true;
}

// Page-locked, mapped, write-combined block with 256-byte bump allocation.
struct PinnedArena {
  std::uint8_t* base = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t used = 0;

  // n = 0 gives null. Past the capacity: "PinnedArena: out of pinned memory (...)".
  std::uint8_t* alloc(std::uint64_t n);
  void reset() { used = 0; }
  // Keeps the block when it holds at least `bytes`, else replaces it.
  void ensure_capacity(std::uint64_t bytes);
};
void release_pinned_arena(PinnedArena& arena);

// Read handles of one parallel run: one dataset per worker and its bands.
// Destruction closes every dataset, in worker order, on every path.
struct ThreadGdalHandles {
  std::vector<GDALDataset*> datasets;
  std::vector<std::vector<GDALRasterBand*>> bands;

  ThreadGdalHandles() = default;
  ThreadGdalHandles(const ThreadGdalHandles&) = delete;
  ThreadGdalHandles& operator=(const ThreadGdalHandles&) = delete;
  ~ThreadGdalHandles();
};

// The shape the reprojection pool was built for; all 0 when no pool is held.
struct ReprojectPoolKey {
  std::uint64_t plane_bytes = 0;  // 4 x target width x chunk rows
  std::int32_t band_count = 0;
  std::int32_t thread_count = 0;
  bool has_clip = false;
  std::int32_t window_width = 0;
  std::int32_t window_height = 0;
  std::int64_t chunk_pixels = 0;
  std::int32_t resampling = 0;
  // Chunk rows when clipped, else 0: chunks of one pixel count may differ in rows.
  std::int32_t span_rows = 0;
  bool operator==(const ReprojectPoolKey&) const = default;
};

// What the focal pool was built for; a run of other sizes rebuilds it.
struct FocalPoolKey {
  std::uint64_t in_bytes = 0;      // each halo input buffer
  std::int32_t out_bands = 0;
  std::int32_t threads = 0;
  std::uint64_t chunk_pixels = 0;  // plane stride of the output buffer
  std::int32_t halo = 0;
  std::uint64_t free_mib = 0;      // free device memory when it was built
};

// The GPU state kept between runs. One process-wide instance serves the run
// that holds the run lock; a run that cannot take it works on an instance of
// its own (see run_workspace.h).
struct EngineCaches {
  std::vector<ThreadSlot> reproject_pool;
  ReprojectPoolKey reproject_key;  // valid only while every slot is filled
  std::vector<ThreadSlot> focal_pool;
  std::vector<float*> focal_second_inputs;
  std::vector<float*> focal_second_inputs_dev;
  std::vector<device::Stream*> focal_second_streams;
  FocalPoolKey focal_key;
  ZonalBufferCache zonal;
  TemporalBufferCache temporal;
  PinnedArena arena;

  EngineCaches() = default;
  EngineCaches(const EngineCaches&) = delete;
  EngineCaches& operator=(const EngineCaches&) = delete;
};

void release_reproject_pool(EngineCaches& caches);
void release_focal_pool(EngineCaches& caches);

enum class EngineKind { Standard, Reproject, Focal, Zonal, Temporal };

// The first step of every engine run (RunWorkspace(EngineKind)): registers
// GDAL's drivers, releases the other engines' caches in their fixed order,
// so that one engine's GPU state is held at a time; the standard path then
// resets the arena, every other engine frees it; last, the host budget is
// recomputed. Returns the budget.
std::uint64_t begin_engine_run(EngineCaches& caches, EngineKind engine);
// Everything, for a private instance at the end of its run.
void release_all(EngineCaches& caches);

// The refusal of a run whose smallest chunk (one source block of rows) needs
// more than `budget` bytes of `memory` ("host" or "device"): a "MemoryError: " message.
[[noreturn]] void refuse_one_block(std::uint64_t rows, std::uint64_t bytes, std::uint64_t budget,
                                   const char* memory);

// Rows of a single-thread engine's chunks: as many whole blocks of `block`
// rows as `cap` rows hold, at least one block, at most `height` rows.
std::int32_t whole_block_rows(std::uint64_t cap, std::uint64_t block, std::uint64_t height);

// Bytes the system reports as available ("MemAvailable"), or the free page
// count when /proc/meminfo has no such line.
std::uint64_t available_host_memory();
// 0.9 x the available bytes; recomputed by every engine before it sizes.
extern std::atomic<std::uint64_t> host_budget;
std::uint64_t budget_of(std::uint64_t available);
void init_host_budget();

}  // namespace velmorin
