#include "engine/standard_path.h"

#include <cpl_error.h>
#include <cpl_progress.h>
#include <gdal_priv.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/gdal_io.h"
#include "engine/run_failure.h"
#include "engine/run_workspace.h"
#include "kernels/algebra.h"

namespace velmorin {

std::int32_t standard_chunk_rows(const StandardChunkSizing& s) {
  const std::uint64_t T = static_cast<std::uint64_t>(std::max(1, s.threads));
  const std::uint64_t W = static_cast<std::uint64_t>(s.width);
  const std::uint64_t H = static_cast<std::uint64_t>(s.height);
  const std::uint64_t BH = static_cast<std::uint64_t>(s.block_height);
  const std::uint64_t nb = static_cast<std::uint64_t>(s.bands);

  const std::uint64_t rows_host = s.host_budget / (T * (nb + 1) * W * 4);
  const std::uint64_t rows_dev =
      static_cast<std::uint64_t>(0.8 * static_cast<double>(s.free_device)) / (T * W * 4);
  const std::uint64_t max_rows = std::max(std::min(rows_host, rows_dev), BH);

  std::uint64_t a;
  if (s.object_storage) {
    a = std::max(max_rows / BH * BH, BH);
  } else {
    const std::uint64_t per_two_chunks = (H + 2 * T - 1) / (2 * T);
    a = (per_two_chunks + BH - 1) / BH * BH;
    if (max_rows < a) a = std::max(BH, max_rows / BH * BH);
  }
  return static_cast<std::int32_t>(std::max(BH, std::min(a, H)));
}

namespace {

std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

// What every worker of the loop shares, read-only.
struct StandardChunkArgs {
  const ExecutionPlan& plan;
  const RasterInfo& source;
  const std::string& path;
  std::int32_t chunk_rows;
  std::uint64_t plane_bytes;
  std::vector<ThreadSlot>& slots;
  ThreadGdalHandles& handles;
  const Instruction* program_dev;
  std::int32_t program_length;
  std::vector<int> band_numbers;  // 1-based
  std::int32_t nb;
  std::int32_t chunk_count;
  bool verbose;
  bool pixel_interleaved;
  std::atomic<std::int32_t> progress{0};
};

// The per-run device resources; released on every path out of the run.
struct StandardRunResources {
  std::vector<ThreadSlot> slots;
  Instruction* program_dev = nullptr;

  ~StandardRunResources() {
    for (ThreadSlot& slot : slots) {
      device::device_free(slot.plane_table_dev);
      device::stream_destroy(slot.stream);
    }
    device::device_free(program_dev);
  }
};

// Carves worker t's planes, output and span rows out of the arena.
void build_standard_slot(ThreadSlot& slot, PinnedArena& arena, std::int32_t nb, std::uint64_t plane_bytes,
                         std::uint64_t span_bytes) {
  std::uint8_t* planes = arena.alloc(nb * plane_bytes);
  std::memset(planes, 0, nb * plane_bytes);
  slot.planes_host = reinterpret_cast<float*>(planes);
  slot.out_host = reinterpret_cast<float*>(arena.alloc(plane_bytes));
  std::memset(slot.out_host, 0, plane_bytes);
  if (span_bytes) {
    slot.span_rows_host = reinterpret_cast<GpuSpanRow*>(arena.alloc(span_bytes));
    std::memset(slot.span_rows_host, 0, span_bytes);
    slot.span_rows_dev = static_cast<GpuSpanRow*>(device::host_device_alias(slot.span_rows_host));
  }
  slot.plane_ptrs_host.resize(nb);
  slot.plane_ptrs_dev.resize(nb);
  for (std::int32_t j = 0; j < nb; ++j) {
    slot.plane_ptrs_host[j] = reinterpret_cast<float*>(planes + j * plane_bytes);
    slot.plane_ptrs_dev[j] = static_cast<float*>(device::host_device_alias(slot.plane_ptrs_host[j]));
  }
  slot.out_dev = static_cast<float*>(device::host_device_alias(slot.out_host));
  slot.plane_table_dev = static_cast<float**>(device::device_alloc(sizeof(float*) * nb));
  device::copy(slot.plane_table_dev, slot.plane_ptrs_dev.data(), sizeof(float*) * nb,
               device::CopyKind::HostToDevice);
  slot.stream = device::stream_create();
}

void read_chunk(StandardChunkArgs& a, int t, std::int32_t row0, std::int32_t n) {
  const int W = a.source.width;
  GDALDataset* ds = a.handles.datasets[t];
  CPLErrorReset();  // so a failure names its own cause
  ds->AdviseRead(0, row0, W, n, W, n, GDT_Float32, a.nb, nullptr, nullptr);
  ThreadSlot& slot = a.slots[t];
  if (a.pixel_interleaved) {
    // One read of every band straight into the band-sequential planes.
    check_read(ds->RasterIO(GF_Read, 0, row0, W, n, slot.planes_host, W, n, GDT_Float32, a.nb,
                            a.band_numbers.data(), 4, 4 * static_cast<GSpacing>(W),
                            static_cast<GSpacing>(a.plane_bytes), nullptr),
               a.path, row0, n);
  } else {
    for (std::int32_t j = 0; j < a.nb; ++j) {
      check_read(a.handles.bands[t][j]->RasterIO(GF_Read, 0, row0, W, n, slot.plane_ptrs_host[j], W, n,
                                                 GDT_Float32, 0, 0, nullptr),
                 a.path, row0, n);
    }
  }
}

void run_standard_chunk(StandardChunkArgs& a, std::int32_t c) {
  const int t = omp_get_thread_num();
  ThreadSlot& slot = a.slots[t];
  const int W = a.source.width;
  const std::int32_t row0 = c * a.chunk_rows;
  const std::int32_t n = std::min(a.chunk_rows, a.source.height - row0);
  const std::uint64_t pixels = static_cast<std::uint64_t>(W) * n;

  read_chunk(a, t, row0, n);
  if (a.plan.has_clip) fill_span_rows(a.plan.clip_spans, row0, n, slot.span_rows_host);
  launch_raster_algebra(a.program_dev, a.program_length, slot.plane_table_dev, slot.out_dev, pixels,
                        slot.stream);
  if (a.plan.has_clip) launch_apply_mask(slot.out_dev, pixels, W, slot.span_rows_dev, slot.stream);
  device::stream_synchronize(slot.stream);

  if (a.plan.out_band) write_strip(a.plan.out_band, slot.out_host, W, row0, n);
  if (a.plan.stream_sink) a.plan.stream_sink(W, n, slot.out_host, row0);
  if (a.plan.memory_sink) a.plan.memory_sink(W, n, slot.out_host, row0);

  if (a.verbose) {
    const std::int32_t k = a.progress.fetch_add(1) + 1;
#pragma omp critical
    GDALTermProgress(static_cast<double>(k) / a.chunk_count, nullptr, nullptr);
  }
}

}  // namespace

void run_standard_path(const Chain& chain, ExecutionPlan& plan, bool verbose,
                       const std::function<bool()>& cancelled) {
  auto stopped = [&] { return cancelled && cancelled(); };
  if (stopped()) return;
  GDALAllRegister();
  RunWorkspace workspace;
  EngineCaches& caches = workspace.caches();
  release_reproject_pool(caches);
  release_focal_pool(caches);
  const std::uint64_t budget = budget_of(available_host_memory());
  host_budget = budget;
  caches.arena.reset();

  const std::int32_t T = std::max(1, omp_get_max_threads());
  const RasterInfo source = read_raster_info(chain.path);
  const std::int32_t nb = static_cast<std::int32_t>(plan.bands.size());
  const device::MemInfo mem = device::mem_info();

  // Object storage is read through GDAL until the direct reader exists, so
  // it is sized like a local file.
  const std::int32_t R = standard_chunk_rows({budget, mem.free_bytes, T, nb, source.width,
                                              source.height, source.block_height, false});
  const std::int32_t N = (source.height + R - 1) / R;

  const std::uint64_t plane_bytes =
      round_up(4ull * static_cast<std::uint64_t>(source.width) * R, kArenaAlignment);
  const std::uint64_t span_bytes =
      plan.has_clip ? round_up(sizeof(GpuSpanRow) * static_cast<std::uint64_t>(R), kArenaAlignment) : 0;
  caches.arena.ensure_capacity(T * ((nb + 1) * plane_bytes + span_bytes));
  caches.arena.used = 0;

  // Released in this order on every path: slots and program, then (after the
  // final progress) the read handles.
  ThreadGdalHandles handles;
  RunFailure failure;
  {
    StandardRunResources run;
    run.slots.resize(T);
    for (ThreadSlot& slot : run.slots) build_standard_slot(slot, caches.arena, nb, plane_bytes, span_bytes);
    open_read_handles(handles, chain.path, plan.bands, T);

    if (!plan.program.empty()) {
      const std::size_t bytes = sizeof(Instruction) * plan.program.size();
      run.program_dev = static_cast<Instruction*>(device::device_alloc(bytes));
      device::copy(run.program_dev, plan.program.data(), bytes, device::CopyKind::HostToDevice);
    }

    std::vector<int> band_numbers;
    for (std::int32_t b : plan.bands) band_numbers.push_back(b + 1);
    StandardChunkArgs args{plan,
                           source,
                           chain.path,
                           R,
                           plane_bytes,
                           run.slots,
                           handles,
                           run.program_dev,
                           static_cast<std::int32_t>(plan.program.size()),
                           std::move(band_numbers),
                           nb,
                           N,
                           verbose,
                           source.interleave == "PIXEL"};
    if (verbose) GDALTermProgress(0.0, nullptr, nullptr);

#pragma omp parallel for num_threads(T) schedule(dynamic, 1)
    for (std::int32_t c = 0; c < N; ++c) {
      if (failure.failed() || stopped()) continue;
      try {
        run_standard_chunk(args, c);
      } catch (...) {
        failure.record(std::current_exception());
      }
    }
  }
  if (verbose) GDALTermProgress(1.0, nullptr, nullptr);
  failure.rethrow();
}

}  // namespace velmorin
