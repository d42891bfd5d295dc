/*
 * Reprojects a source raster onto a target grid in full-width row chunks, using a pool of
 * per-worker device buffers. reproject_chunk_layout first fixes the chunk height, the worker count
 * and the source window size against the host and device budgets. That layout becomes the key of
 * the pool, which is kept in the engine caches and rebuilt only when the key changes. For each
 * chunk, a worker groups the warp blocks into source windows, reads each window and copies it into
 * device arrays, then warps it through control grids. It then runs the algebra program and the
 * optional clip, turns NaN into the reprojection's nodata and hands out the strip.
 */
#include "engine/reproject_engine.h"

#include <gdal_priv.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/chunk_loop.h"
#include "engine/device_program.h"
#include "engine/run_workspace.h"
#include "engine/source_reader.h"
#include "engine/strip_outputs.h"
#include "engine/warp_blocks.h"
#include "engine/warp_context.h"
#include "kernels/algebra.h"
#include "kernels/warp.h"

namespace velmorin {

namespace {
using u128 = unsigned __int128;

// A block of one target pixel needs at most 6 x 6 source pixels; a window
// never shrinks below this, so every block fits a window of its own.
constexpr std::uint64_t kMinWindow = 8;
}  // namespace

// Sizing is done in 128-bit arithmetic so that workers times bytes, compared with a budget, cannot
// wrap.
ReprojectChunkLayout reproject_chunk_layout(const ReprojectChunkSizing& s) {
  const std::uint64_t nb = static_cast<std::uint64_t>(std::max(1, s.bands));
  const std::uint64_t tw = static_cast<std::uint64_t>(s.target_width);
  const std::uint64_t th = static_cast<std::uint64_t>(s.target_height);
  const std::uint64_t tbh = static_cast<std::uint64_t>(s.target_block_height);
  const std::uint64_t span_row = s.clip ? sizeof(GpuSpanRow) : 0;
  const u128 V = s.device_budget, H = s.host_budget;

  // The window is the scaled target extent, floored and never wider or taller than the source.
  auto window = [](std::int32_t source_extent, double pixels) {
    return static_cast<std::uint64_t>(std::min(static_cast<double>(source_extent), std::floor(pixels)));
  };
  // For example, tw 2000, scale_x 1.0 and source blocks 256 wide give 2000*1.5 + 512 + 128 = 3640
  // columns, unless the source is narrower.
  std::uint64_t sw = window(s.source_width, tw * s.scale_x * 1.5 + 2.0 * s.source_block_width + 128);
  // The window height depends on the chunk rows, so every candidate height gets its own window.
  auto sh_of = [&](std::uint64_t rows) {
    return window(s.source_height, rows * s.scale_y * 1.5 + 2.0 * s.source_block_height + 128);
  };
  // One worker: the nb arrays and warped planes on the device; the windows,
  // the output plane and the span rows on the host.
  auto device_need = [&](std::uint64_t rows, std::uint64_t w, std::uint64_t h) {
    // Bytes of float32 data for one worker. For example, nb 1, a 1000 x 1000 window, tw 1000 and
    // 256 rows give 4 * (1,000,000 + 256,000) = 5,024,000 bytes.
    return u128{4} * nb * (u128{w} * h + u128{tw} * rows);
  };
  auto host_need = [&](std::uint64_t rows, std::uint64_t w, std::uint64_t h) {
    // The host holds nb window planes but only one output plane, plus one span row per chunk row
    // when clipping.
    return u128{4} * nb * w * h + u128{4} * tw * rows + u128{span_row} * rows;
  };

  std::uint64_t workers = static_cast<std::uint64_t>(std::max(1, s.threads));
  // Rows start at one target block and grow one block at a time while every worker fits both
  // budgets. With tbh 256 and th 1000, the candidates are 512 and 768, and the loop stops because
  // 1024 would exceed th.
  std::uint64_t rows = tbh;
  if (th >= 2 * tbh) {
    for (std::uint64_t candidate = 2 * tbh;; candidate += tbh) {
      const std::uint64_t h = sh_of(candidate);
      if (workers * device_need(candidate, sw, h) > V || workers * host_need(candidate, sw, h) > H) break;
      rows = candidate;
      if (candidate + tbh > th) break;
    }
  }
  // The window height follows the chosen rows; the width does not depend on rows.
  std::uint64_t sh = sh_of(rows);

  // The window floor is 8 pixels, or the whole source side where the source is smaller.
  const std::uint64_t min_w = std::min<std::uint64_t>(s.source_width, kMinWindow);
  const std::uint64_t min_h = std::min<std::uint64_t>(s.source_height, kMinWindow);
  // Both sides scale by the same factor, so the area comes near `capacity` floats and the aspect
  // ratio holds. For example, 4000 x 2000 with a capacity of 2,000,000 gives f = 0.5 and a 1000 x
  // 1000 window.
  auto shrink_to = [&](u128 capacity) {
    const double f = std::sqrt(static_cast<double>(capacity) / (static_cast<double>(sw) * sh));
    sw = std::max(min_w, static_cast<std::uint64_t>(std::floor(sw * f)));
    sh = std::max(min_h, static_cast<std::uint64_t>(std::floor(sh * f)));
  };
  // What device memory leaves each worker beside its warped planes.
  const u128 planes = u128{workers} * 4 * nb * tw * rows;
  // When the planes alone use up V, remaining is 0 and no shrinking happens here; the
  // single-worker check below handles that case.
  const u128 remaining = planes < V ? (V - planes) / workers : 0;
  // The window shrinks only when it exceeds the room per band, and only if at least one float per
  // band fits.
  if (remaining / (4 * nb) < u128{sw} * sh && remaining >= 4 * nb) shrink_to(remaining / (4 * nb));

  // Lowers the worker count to the number of whole needs the budget holds, never below 1 and never
  // above the current count.
  auto cap = [&](u128 budget, u128 need) {
    if (need > 0)
      workers = static_cast<std::uint64_t>(std::min<u128>(workers, std::max<u128>(1, budget / need)));
  };
  cap(V, device_need(rows, sw, sh));
  cap(H, host_need(rows, sw, sh));

  if (device_need(rows, sw, sh) > V || host_need(rows, sw, sh) > H) {
    // One worker: its window gets what both budgets leave beside the planes.
    const u128 device_left = V > device_need(rows, 0, 0) ? V - device_need(rows, 0, 0) : 0;
    const u128 host_left = H > host_need(rows, 0, 0) ? H - host_need(rows, 0, 0) : 0;
    // If nothing is left, f is 0 and the window falls to its 8-pixel floor.
    shrink_to(std::min(device_left, host_left) / (4 * nb));
    const u128 device_bytes = device_need(rows, sw, sh), host_bytes = host_need(rows, sw, sh);
    // The floor itself may still not fit; only then is the run refused.
    if (device_bytes > V || host_bytes > H) {
      throw std::runtime_error(
          "MemoryError: one chunk of " + std::to_string(rows) + " rows of the " + std::to_string(tw) +
          "-column target requires " + std::to_string(static_cast<std::uint64_t>(device_bytes >> 20)) +
          " MB of device memory and " + std::to_string(static_cast<std::uint64_t>(host_bytes >> 20)) +
          " MB of host memory but only " + std::to_string(s.device_budget >> 20) + " MB and " +
          std::to_string(s.host_budget >> 20) + " MB are available for the run.");
    }
  }
  // The count rounds up: th 1000 with 768 rows gives 2 chunks.
  return {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(workers), static_cast<std::int32_t>(sw),
          static_cast<std::int32_t>(sh), static_cast<std::int64_t>((th + rows - 1) / rows)};
}

namespace {

// The reprojection part of a slot, as the key describes it.
void fill_reproject_slot(ThreadSlot& slot, const ReprojectPoolKey& key) {
  const std::int32_t nb = key.band_count;
  alloc_thread_slot(slot, key.plane_bytes, 0, key.span_rows);
  const std::uint64_t window_floats = static_cast<std::uint64_t>(key.window_width) * key.window_height;
  // One host block holds nb windows of the full layout size; window_planes point into it at a
  // stride of window_floats.
  slot.window_host = static_cast<float*>(device::host_alloc(4 * nb * window_floats, device::kHostDefault));
  slot.window_planes.resize(nb);
  for (std::int32_t b = 0; b < nb; ++b) slot.window_planes[b] = slot.window_host + b * window_floats;
  // Nearest resampling samples the textures by point; every other mode uses linear filtering.
  const device::Filter filter =
      key.resampling == kResampleNearest ? device::Filter::Point : device::Filter::Linear;
  for (std::int32_t b = 0; b < nb; ++b) {
    slot.arrays.push_back(device::array_create(key.window_width, key.window_height));
    slot.textures_host.push_back(device::texture_create(slot.arrays.back(), filter));
  }
  slot.texture_table_dev = upload_table(slot.textures_host);
  slot.grid_x_dev = static_cast<float*>(device::device_alloc(kWarpGridPoints * sizeof(float)));
  slot.grid_y_dev = static_cast<float*>(device::device_alloc(kWarpGridPoints * sizeof(float)));
  // warped_dev holds nb planes of plane_bytes each. The pointers below step by chunk_pixels
  // floats, which lines up because the key's plane_bytes is 4 * chunk_pixels.
  slot.warped_dev = static_cast<float*>(device::device_alloc(key.plane_bytes * nb));
  std::vector<float*> planes(nb);
  for (std::int32_t b = 0; b < nb; ++b)
    planes[b] = slot.warped_dev + b * static_cast<std::uint64_t>(key.chunk_pixels);
  slot.warped_table_dev = upload_table(planes);
}

// Reuses the pool when its key matches; otherwise rebuilds it, and the key
// is stored only once every slot is filled.
void prepare_reproject_pool(EngineCaches& caches, const ReprojectPoolKey& key) {
  // An empty pool never counts as a match, even when the key is equal.
  if (caches.reproject_key == key && !caches.reproject_pool.empty()) return;
  release_reproject_pool(caches);
  caches.reproject_pool.resize(key.thread_count);
  for (ThreadSlot& slot : caches.reproject_pool) fill_reproject_slot(slot, key);
  caches.reproject_key = key;
}

// What every worker shares; worker t uses only its own slot, context and
// grid buffer.
struct ReprojectChunkArgs {
  const ExecutionPlan& plan;
  const RasterInfo& source;
  const SourceReader& reader;
  const ReprojectChunkLayout& layout;
  std::vector<ThreadSlot>& pool;
  std::vector<WarpContext>& contexts;
  // One buffer per worker, holding an x and a y grid for each block of the current window group.
  std::vector<std::vector<float>>& grids;  // control grids of the blocks in flight
  const DeviceProgram& program;
};

// Warps blocks [first, end) of the chunk from one window that holds all
// their footprints.
void warp_from_window(const ReprojectChunkArgs& a, std::int32_t worker, std::int32_t rows,
                      const std::vector<PlannedBlock>& blocks, std::size_t first, std::size_t end,
                      const SourceFootprint& window) {
  ThreadSlot& slot = a.pool[worker];
  const std::int32_t nb = static_cast<std::int32_t>(a.plan.bands.size());
  // An empty window reads nothing: every block in it has no data, and its
  // grids say so.
  std::int32_t win_w = 1, win_h = 1;
  if (!window.empty()) {
    win_w = window.width();
    win_h = window.height();
    // The reader fills each band at the full layout stride, matching window_planes, even when the
    // window read is smaller.
    const std::size_t stride = static_cast<std::size_t>(a.layout.window_width) * a.layout.window_height;
    a.reader.read(worker, {window.x0, window.y0, win_w, win_h}, slot.window_host, stride);
    for (std::int32_t b = 0; b < nb; ++b) {
      // The copies are asynchronous on the slot's stream, so window_host must not be refilled
      // until that stream has been synchronised.
      device::copy_to_array_async(slot.arrays[b], 0, 0, slot.window_planes[b],
                                  4 * static_cast<std::size_t>(win_w), win_w, win_h,
                                  device::CopyKind::HostToDevice, slot.stream);
    }
  }
  std::vector<float>& grids = a.grids[worker];
  // Each block gets its own grid storage because the copies are asynchronous; a single shared
  // buffer would be overwritten by the next block before its copy ran.
  grids.resize((end - first) * 2 * kWarpGridPoints);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The plane stride uses layout.rows, not this chunk's rows, to match the warped_dev layout; a
  // shorter last chunk keeps the full stride.
  const std::uint64_t plane_stride = static_cast<std::uint64_t>(a.plan.target.width) * a.layout.rows;
  for (std::size_t k = first; k < end; ++k) {
    float* gx = grids.data() + (k - first) * 2 * kWarpGridPoints;
    float* gy = gx + kWarpGridPoints;
    window_grids(blocks[k], window, gx, gy);
    device::copy_async(slot.grid_x_dev, gx, kWarpGridPoints * sizeof(float), device::CopyKind::HostToDevice,
                       slot.stream);
    device::copy_async(slot.grid_y_dev, gy, kWarpGridPoints * sizeof(float), device::CopyKind::HostToDevice,
                       slot.stream);
    // Pixels without data are NaN until the program has run, like the
    // source's own nodata.
    launch_warp_kernel(slot.grid_x_dev, slot.grid_y_dev, slot.texture_table_dev, slot.warped_dev, win_w,
                       win_h, a.plan.target.width, rows, blocks[k].block, nb, nan, plane_stride, slot.stream);
  }
}

// One chunk: its blocks and windows, the warp, the program and the clip, then
// the strip to the output band and the sinks.
void run_reproject_chunks(const ReprojectChunkArgs& a, std::int32_t worker, std::int64_t chunk) {
  ThreadSlot& slot = a.pool[worker];
  const std::int32_t tw = a.plan.target.width;
  const std::int32_t row0 = static_cast<std::int32_t>(chunk * a.layout.rows);
  // The last chunk may be shorter: with th 1000 and 768 rows, chunk 1 starts at row 768 and has
  // 232 rows.
  const std::int32_t rows = std::min(a.layout.rows, a.plan.target.height - row0);
  const std::uint64_t pixels = static_cast<std::uint64_t>(tw) * rows;

  const std::vector<PlannedBlock> blocks =
      plan_warp_blocks(a.contexts[worker], {tw, row0, rows},
                       {a.source.width, a.source.height, a.layout.window_width, a.layout.window_height});
  // Consecutive blocks share a window while their footprints fit it together.
  for (std::size_t first = 0; first < blocks.size();) {
    SourceFootprint window = blocks[first].footprint;
    std::size_t end = first + 1;
    for (; end < blocks.size(); ++end) {
      const SourceFootprint grown = footprint_union(window, blocks[end].footprint);
      if (grown.width() > a.layout.window_width || grown.height() > a.layout.window_height) break;
      window = grown;
    }
    // The previous window's copies must be done before its buffers are refilled.
    if (first > 0) device::stream_synchronize(slot.stream);
    warp_from_window(a, worker, rows, blocks, first, end, window);
    first = end;
  }

  // Only this chunk's pixels are computed, reading the band planes through the uploaded table.
  launch_raster_algebra(a.program.data(), a.program.length(), slot.warped_table_dev, slot.out_dev, pixels,
                        slot.stream);
  if (a.plan.has_clip) {
    // Span rows are filled for this chunk's rows only.
    fill_span_rows(a.plan.clip_spans, row0, rows, slot.span_rows_host);
    launch_apply_mask(slot.out_dev, pixels, tw, slot.span_rows_dev, slot.stream);
  }
  // The loop below reads slot.out_host, so every launch on the stream must have finished first.
  device::stream_synchronize(slot.stream);

  // Outside the source, or without data there: the reprojection's nodata.
  const float nodata = static_cast<float>(a.plan.reproject.nodata);
  // The output has one band, as the count passed to hand_out_strip shows.
  for (std::uint64_t i = 0; i < pixels; ++i) {
    slot.out_host[i] = std::isnan(slot.out_host[i]) ? nodata : slot.out_host[i];
  }
  hand_out_strip(a.plan, slot.out_host, tw, row0, rows, 1);
}

}  // namespace

void run_engine_reproject(const Chain& chain, const RasterInfo& source, ExecutionPlan& plan, bool verbose,
                          const std::function<bool()>& stopped) {
  // A run cancelled before it begins allocates nothing.
  if (stopped && stopped()) return;
  RunWorkspace workspace(EngineKind::Reproject);
  EngineCaches& caches = workspace.caches();
  const std::uint64_t budget = workspace.budget();

  const RasterInfo& target = plan.target;
  // The context that estimates the scale serves worker 0 afterwards.
  std::vector<WarpContext> contexts;
  // Context 0 must exist first because the scale estimate that drives the layout needs it.
  contexts.push_back(make_warp_context(source, target));
  const WarpScale scale = estimate_warp_scale(contexts[0], target);
  // The device budget is 90% of the device memory free at the start of this run.
  const std::uint64_t device_budget =
      static_cast<std::uint64_t>(0.9 * static_cast<double>(device::mem_info().free_bytes));
  const std::int32_t nb = static_cast<std::int32_t>(plan.bands.size());
  const ReprojectChunkLayout layout =
      reproject_chunk_layout({budget, device_budget, std::max(1, omp_get_max_threads()), nb, source.width,
                              source.height, source.block_width, source.block_height, target.width,
                              target.height, target.block_height, scale.x, scale.y, plan.has_clip});
  if (verbose) {
    std::printf("[Reproject] Using %d threads within %zu MB VRAM budget.\n", layout.workers,
                static_cast<std::size_t>(device_budget >> 20));
    std::fflush(stdout);
  }

  const std::uint64_t chunk_pixels = static_cast<std::uint64_t>(target.width) * layout.rows;
  // When clipping is off, the key's span rows are 0, so a pool built for a clipped run does not
  // match.
  prepare_reproject_pool(
      caches,
      {4 * chunk_pixels, nb, layout.workers, plan.has_clip, layout.window_width, layout.window_height,
       static_cast<std::int64_t>(chunk_pixels), plan.reproject.resampling, plan.has_clip ? layout.rows : 0});
  // One context per worker; there may be fewer workers than OpenMP threads after the budgets.
  for (std::int32_t t = 1; t < layout.workers; ++t) contexts.push_back(make_warp_context(source, target));
  std::vector<std::vector<float>> grids(layout.workers);
  SourceReader reader(chain.path, source, plan.bands);
  // The reader is opened for the worker count from the layout, not for the thread count.
  reader.open(layout.workers);
  const DeviceProgram program(plan.program);

  const ReprojectChunkArgs args{plan,     source, reader, layout, caches.reproject_pool,
                                contexts, grids,  program};
  // Every chunk goes to one worker index, and that index selects its slot, context and grid
  // buffer.
  run_chunk_loop({layout.workers, layout.count, verbose, stopped},
                 [&](std::int32_t worker, std::int64_t chunk) { run_reproject_chunks(args, worker, chunk); });
}

}  // namespace velmorin
