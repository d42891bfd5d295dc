/*
 * Manages the device-visible buffers of the engines and the host memory budget. Per-thread slots
 * hold mapped host planes, an output plane, optional span rows and a stream; device code reaches
 * them through aliases and an uploaded pointer table. A pinned arena hands out aligned pieces of
 * one block. begin_engine_run frees every cache that the next engine does not use and refreshes
 * the budget. release_all frees all caches. The sizing helpers turn a budget into whole blocks of
 * rows, or refuse when one block does not fit.
 */
#include "engine/workspace.h"

#include <gdal_priv.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "device/host_meminfo.h"

namespace velmorin {

// Set to 0.9 of the available host memory by begin_engine_run and init_host_budget.
std::atomic<std::uint64_t> host_budget{0};

// Needs planes_host and out_host already allocated. The planes lie back to back in one allocation,
// and each gets a device alias; the uploaded table of those aliases lets a kernel reach plane i by
// index.
void point_slot_planes(ThreadSlot& slot, std::uint64_t plane_bytes, std::int32_t n_planes) {
  slot.plane_ptrs_host.resize(n_planes);
  slot.plane_ptrs_dev.resize(n_planes);
  auto* bytes = reinterpret_cast<std::uint8_t*>(slot.planes_host);
  for (std::int32_t i = 0; i < n_planes; ++i) {
    // The int32 index is promoted to 64 bits before the multiply. For example, with 4 MB planes,
    // plane 2 starts 8 MB into the block.
    slot.plane_ptrs_host[i] = reinterpret_cast<float*>(bytes + i * plane_bytes);
    slot.plane_ptrs_dev[i] = device::host_device_alias(slot.plane_ptrs_host[i]);
  }
  slot.out_dev = device::host_device_alias(slot.out_host);
  slot.plane_table_dev = upload_table(slot.plane_ptrs_dev);
}

namespace {

void fill_common_part(ThreadSlot& slot, std::uint64_t plane_bytes, std::int32_t n_planes) {
  slot.planes_host = static_cast<float*>(
      device::host_alloc(plane_bytes * n_planes, device::kHostMapped | device::kHostWriteCombined));
  // The planes start zeroed rather than holding leftover memory.
  device::fill(slot.planes_host, 0, plane_bytes * n_planes);
  slot.out_host = static_cast<float*>(device::host_alloc(plane_bytes, device::kHostMapped));
  point_slot_planes(slot, plane_bytes, n_planes);
}

}  // namespace

// Every call creates a stream. Span rows are allocated only for a positive count.
void alloc_thread_slot(ThreadSlot& slot, std::uint64_t plane_bytes, std::int32_t n_planes,
                       std::int32_t n_span_rows) {
  if (n_planes > 0) {
    fill_common_part(slot, plane_bytes, n_planes);
  } else {  // an engine that reads its input elsewhere needs only the output plane
    slot.out_host = static_cast<float*>(device::host_alloc(plane_bytes, device::kHostMapped));
    slot.out_dev = device::host_device_alias(slot.out_host);
  }
  if (n_span_rows > 0) {
    // The count is widened to 64 bits before the multiply so a large row count cannot overflow 32
    // bits.
    const std::uint64_t span_bytes = sizeof(GpuSpanRow) * static_cast<std::uint64_t>(n_span_rows);
    slot.span_rows_host = static_cast<GpuSpanRow*>(device::host_alloc(span_bytes, device::kHostMapped));
    device::fill(slot.span_rows_host, 0, span_bytes);
    slot.span_rows_dev = device::host_device_alias(slot.span_rows_host);
  }
  slot.stream = device::stream_create();
}

// The same as alloc_thread_slot with one plane and no span rows.
void alloc_single_plane_slot(ThreadSlot& slot, std::uint64_t plane_bytes) {
  fill_common_part(slot, plane_bytes, 1);
  slot.stream = device::stream_create();
}

namespace {
// Nulls the pointer after freeing, so the slot records the buffer as gone.
template <typename T>
void free_device(T*& p) {
  device::device_free(p);
  p = nullptr;
}
template <typename T>
void free_host(T*& p) {
  device::host_free(p);
  p = nullptr;
}
}  // namespace

// The warp buffers are freed only when window_host is set, since they exist only then. Alias
// pointers such as zone_ids_dev, out_dev and span_rows_dev are only cleared, because they point
// into host buffers freed here.
void release_thread_slot(ThreadSlot& slot) {
  if (slot.window_host) {
    free_host(slot.window_host);
    for (device::Texture t : slot.textures_host) device::texture_destroy(t);
    for (device::Array2D* a : slot.arrays) device::array_free(a);
    slot.textures_host.clear();
    slot.arrays.clear();
    free_device(slot.texture_table_dev);
    free_device(slot.grid_x_dev);
    free_device(slot.grid_y_dev);
    free_device(slot.warped_dev);
    free_device(slot.warped_table_dev);
  }
  free_host(slot.halo_host);
  free_device(slot.focal_out_dev);
  // Cleared without a device free.
  slot.halo_dev = nullptr;
  slot.halo_bytes = 0;
  slot.focal_out_bands = 0;

  free_host(slot.zone_ids_host);
  slot.zone_ids_dev = nullptr;
  free_device(slot.zone_count_dev);
  free_device(slot.zone_sum_dev);
  free_device(slot.zone_sumsq_dev);
  free_device(slot.zone_min_dev);
  free_device(slot.zone_max_dev);
  slot.zone_count = 0;

  free_device(slot.scene_stack_dev);
  free_device(slot.scene_table_dev);

  free_host(slot.planes_host);
  free_host(slot.out_host);
  free_device(slot.plane_table_dev);
  free_host(slot.span_rows_host);
  device::stream_destroy(slot.stream);
  slot.stream = nullptr;
  slot.out_dev = nullptr;
  slot.span_rows_dev = nullptr;
}

std::uint8_t* PinnedArena::alloc(std::uint64_t n) {
  if (n == 0) return nullptr;
  // Rounds `used` up to the next multiple of kArenaAlignment, so each piece starts aligned.
  const std::uint64_t offset = (used + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment;
  // The message reports megabytes by shifting right by 20.
  if (offset + n > capacity) {
    throw std::runtime_error("PinnedArena: out of pinned memory (" + std::to_string((offset + n) >> 20) +
                             " MB requested, " + std::to_string(capacity >> 20) + " MB capacity)");
  }
  used = offset + n;
  return base + offset;
}

void PinnedArena::ensure_capacity(std::uint64_t bytes) {
  // A block that is already large enough is kept. Otherwise it is replaced and `used` restarts at
  // 0, which invalidates every earlier piece.
  if (base && capacity >= bytes) return;
  release_pinned_arena(*this);
  base = static_cast<std::uint8_t*>(
      device::host_alloc(bytes, device::kHostMapped | device::kHostWriteCombined));
  capacity = bytes;
  used = 0;
}

void release_pinned_arena(PinnedArena& arena) {
  if (arena.base) device::host_free(arena.base);
  arena.base = nullptr;
  arena.capacity = 0;
  arena.used = 0;
}

ThreadGdalHandles::~ThreadGdalHandles() {
  // Null entries are skipped.
  for (GDALDataset* ds : datasets) {
    if (ds) GDALClose(ds);
  }
}

namespace {
void release_pool(std::vector<ThreadSlot>& pool) {
  for (ThreadSlot& slot : pool) release_thread_slot(slot);
  pool.clear();
}
}  // namespace

void release_reproject_pool(EngineCaches& caches) {
  release_pool(caches.reproject_pool);
  caches.reproject_key = {};
}

void release_focal_pool(EngineCaches& caches) {
  release_pool(caches.focal_pool);
  for (float* p : caches.focal_second_inputs) device::host_free(p);
  caches.focal_second_inputs.clear();
  caches.focal_second_inputs_dev.clear();
  for (device::Stream* s : caches.focal_second_streams) device::stream_destroy(s);
  caches.focal_second_streams.clear();
  caches.focal_key = {};
}

void release_zonal_buffers(ZonalBufferCache& cache) {
  release_thread_slot(cache.slot);
  free_host(cache.zone_ids_host_1);
  cache.zone_ids_dev_1 = nullptr;
  free_host(cache.values_host_1);
  cache.values_dev_1 = nullptr;
  device::stream_destroy(cache.stream_1);
  cache.stream_1 = nullptr;
  cache.key = {};
  cache.valid = false;
}

void release_temporal_buffers(TemporalBufferCache& cache) {
  release_thread_slot(cache.slot);
  for (std::vector<float*>& set : cache.read_sets) {
    for (float* p : set) device::host_free(p);
    set.clear();
  }
  cache.key = {};
  cache.valid = false;
}

std::uint64_t begin_engine_run(EngineCaches& caches, EngineKind engine) {
  GDALAllRegister();
  // Only the running engine's own cache survives, which frees device and host memory for the run.
  if (engine != EngineKind::Reproject) release_reproject_pool(caches);
  if (engine != EngineKind::Focal) release_focal_pool(caches);
  if (engine != EngineKind::Temporal) release_temporal_buffers(caches.temporal);
  if (engine != EngineKind::Zonal) release_zonal_buffers(caches.zonal);
  // The standard engine keeps its arena and resets it. Every other engine releases it.
  if (engine == EngineKind::Standard) {
    caches.arena.reset();
  } else {
    release_pinned_arena(caches.arena);
  }
  // The budget is taken after the releases above, so memory they freed counts toward it.
  host_budget = budget_of(available_host_memory());
  return host_budget;
}

void release_all(EngineCaches& caches) {
  release_reproject_pool(caches);
  release_focal_pool(caches);
  release_temporal_buffers(caches.temporal);
  release_zonal_buffers(caches.zonal);
  release_pinned_arena(caches.arena);
}

void refuse_one_block(std::uint64_t rows, std::uint64_t bytes, std::uint64_t budget,
                      const char* memory) {
  // Sizes are given in megabytes.
  throw std::runtime_error("MemoryError: one chunk of " + std::to_string(rows) +
                           " rows (one block of the source) requires " + std::to_string(bytes >> 20) +
                           " MB but only " + std::to_string(budget >> 20) + " MB of " + memory +
                           " memory is available for the run.");
}

// Rounds the cap down to whole blocks, keeping at least one block and at most the height. For
// example, cap 1000, block 256 and height 5000 give 3 blocks, so 768 rows. Cap 100 still gives 1
// block, 256 rows. Height 100 gives 100.
std::int32_t whole_block_rows(std::uint64_t cap, std::uint64_t block, std::uint64_t height) {
  const std::uint64_t blocks = std::max<std::uint64_t>(1, std::min(cap, height) / block);
  return static_cast<std::int32_t>(std::min(block * blocks, height));
}

std::uint64_t available_host_memory() { return device::available_memory(); }

std::uint64_t budget_of(std::uint64_t available) {
  // For example, 16000 MB available gives a budget of 14400 MB.
  return static_cast<std::uint64_t>(static_cast<double>(available) * 0.9);
}

void init_host_budget() { host_budget = budget_of(available_host_memory()); }

}  // namespace velmorin
