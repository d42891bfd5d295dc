#include "engine/standard_path.h"

#include <gdal_priv.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/chunk_loop.h"
#include "engine/device_program.h"
#include "engine/run_workspace.h"
#include "engine/source_reader.h"
#include "engine/strip_outputs.h"
#include "kernels/algebra.h"

namespace velmorin {

namespace {
std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }
std::uint64_t round_down(std::uint64_t n, std::uint64_t to) { return n / to * to; }
}  // namespace

ChunkLayout standard_chunk_layout(const StandardChunkSizing& s) {
  const std::uint64_t width = static_cast<std::uint64_t>(s.width);
  const std::uint64_t height = static_cast<std::uint64_t>(s.height);
  const std::uint64_t block = static_cast<std::uint64_t>(s.block_height);
  const std::uint64_t span_row = s.clip ? sizeof(GpuSpanRow) : 0;
  // nb input planes and one output plane per row and worker, and its span row.
  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(s.bands) + 1) * width * 4 + span_row;

  // Planes are sized for the rows a chunk can have, at most the height.
  const std::uint64_t one_block = row_bytes * std::min(block, height);
  std::uint64_t workers = std::min<std::uint64_t>(std::max(1, s.threads), s.host_budget / one_block);
  if (span_row) {
    workers = std::min(workers, std::max<std::uint64_t>(1, kSpanRowsBudget / (span_row * block)));
  }
  if (workers == 0) refuse_one_block(std::min(block, height), one_block, s.host_budget, "host");

  const std::uint64_t rows_host = s.host_budget / (workers * row_bytes);
  const std::uint64_t rows_dev =
      static_cast<std::uint64_t>(0.8 * static_cast<double>(s.free_device)) / (workers * width * 4);
  std::uint64_t max_rows = std::max(std::min(rows_host, rows_dev), block);
  if (span_row) max_rows = std::min(max_rows, std::max(block, kSpanRowsBudget / (workers * span_row)));

  std::uint64_t rows;
  if (s.object_storage) {
    rows = std::max(round_down(max_rows, block), block);
  } else {
    const std::uint64_t per_two_chunks = (height + 2 * workers - 1) / (2 * workers);
    rows = round_up(per_two_chunks, block);
    if (max_rows < rows) rows = std::max(block, round_down(max_rows, block));
  }
  rows = std::max(block, std::min(rows, height));
  return {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(workers),
          static_cast<std::int64_t>((height + rows - 1) / rows)};
}

namespace {

// The workers' slots: pieces of the arena, a device band table and a stream
// each. The table and the stream are released on every path; the pieces stay
// with the arena.
struct StandardSlots {
  std::vector<ThreadSlot> slots;
  ~StandardSlots() {
    for (ThreadSlot& slot : slots) {
      device::device_free(slot.plane_table_dev);
      device::stream_destroy(slot.stream);
    }
  }
};

// Slot layout in the arena: nb planes, the output plane, the span rows.
void carve_slot(ThreadSlot& slot, PinnedArena& arena, std::int32_t nb, std::uint64_t plane_bytes,
                std::uint64_t span_bytes) {
  std::uint8_t* planes = arena.alloc(nb * plane_bytes);
  std::memset(planes, 0, nb * plane_bytes);
  slot.planes_host = reinterpret_cast<float*>(planes);
  slot.out_host = reinterpret_cast<float*>(arena.alloc(plane_bytes));
  std::memset(slot.out_host, 0, plane_bytes);
  if (span_bytes) {
    slot.span_rows_host = reinterpret_cast<GpuSpanRow*>(arena.alloc(span_bytes));
    std::memset(slot.span_rows_host, 0, span_bytes);
    slot.span_rows_dev = device::host_device_alias(slot.span_rows_host);
  }
  point_slot_planes(slot, plane_bytes, nb);
  slot.stream = device::stream_create();
}

// What every worker shares, read-only.
struct StandardChunkArgs {
  const ExecutionPlan& plan;
  const SourceReader& reader;
  std::int32_t width;
  std::int32_t height;
  std::int32_t chunk_rows;
  std::size_t plane_floats;
  std::vector<ThreadSlot>& slots;
  const DeviceProgram& program;
};

void run_standard_chunk(const StandardChunkArgs& a, std::int32_t worker, std::int64_t chunk) {
  ThreadSlot& slot = a.slots[worker];
  const std::int32_t row0 = static_cast<std::int32_t>(chunk * a.chunk_rows);
  const std::int32_t rows = std::min(a.chunk_rows, a.height - row0);
  const std::uint64_t pixels = static_cast<std::uint64_t>(a.width) * rows;

  a.reader.read(worker, {0, row0, a.width, rows}, slot.planes_host, a.plane_floats);
  if (a.plan.has_clip) fill_span_rows(a.plan.clip_spans, row0, rows, slot.span_rows_host);
  launch_raster_algebra(a.program.data(), a.program.length(), slot.plane_table_dev, slot.out_dev,
                        pixels, slot.stream);
  if (a.plan.has_clip) launch_apply_mask(slot.out_dev, pixels, a.width, slot.span_rows_dev, slot.stream);
  device::stream_synchronize(slot.stream);

  hand_out_strip(a.plan, slot.out_host, a.width, row0, rows, 1);
}

}  // namespace

void run_standard_path(const Chain& chain, const RasterInfo& source, ExecutionPlan& plan,
                       bool verbose, const std::function<bool()>& stopped) {
  if (stopped && stopped()) return;
  RunWorkspace workspace(EngineKind::Standard);
  EngineCaches& caches = workspace.caches();
  const std::uint64_t budget = workspace.budget();

  // Released in reverse: slots and program, then (after the final progress)
  // the read handles.
  SourceReader reader(chain.path, source, plan.bands);
  const std::int32_t nb = static_cast<std::int32_t>(plan.bands.size());
  // Direct object-storage reads want few, large chunks (fewer requests);
  // sources read through GDAL, remote ones too, want a chunk per worker.
  ChunkLayout layout = standard_chunk_layout(
      {budget, device::mem_info().free_bytes, std::max(1, omp_get_max_threads()), nb,
       source.width, source.height, source.block_height, reader.reads_directly(), plan.has_clip});
  // A worker without a chunk would only hold arena memory.
  layout.workers = static_cast<std::int32_t>(std::min<std::int64_t>(layout.workers, layout.count));
  const std::uint64_t plane_rows = std::min(layout.rows, source.height);
  const std::uint64_t plane_bytes =
      round_up(4ull * static_cast<std::uint64_t>(source.width) * plane_rows, kArenaAlignment);
  const std::uint64_t span_bytes =
      plan.has_clip ? round_up(sizeof(GpuSpanRow) * plane_rows, kArenaAlignment) : 0;
  caches.arena.ensure_capacity(layout.workers * ((nb + 1) * plane_bytes + span_bytes));
  caches.arena.used = 0;

  StandardSlots slots;
  slots.slots.resize(layout.workers);
  for (ThreadSlot& slot : slots.slots) carve_slot(slot, caches.arena, nb, plane_bytes, span_bytes);
  reader.open(layout.workers);
  const DeviceProgram program(plan.program);

  const StandardChunkArgs args{plan, reader, source.width, source.height, layout.rows,
                               plane_bytes / sizeof(float), slots.slots, program};
  run_chunk_loop({layout.workers, layout.count, verbose, stopped},
                 [&](std::int32_t worker, std::int64_t chunk) { run_standard_chunk(args, worker, chunk); });
}

}  // namespace velmorin
