#include "engine/focal_engine.h"

#include <gdal_priv.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/chunk_loop.h"
#include "engine/gdal_io.h"
#include "engine/strip_outputs.h"
#include "engine/run_workspace.h"
#include "engine/source_reader.h"
#include "kernels/focal.h"
#include "kernels/glcm.h"
#include "kernels/glcm_math.h"
#include "kernels/terrain.h"

namespace velmorin {

namespace {

constexpr int kChunksPerWorker = 2;
// Larger chunks would not run: the terrain launch holds at most
// kTerrainMaxRows rows, and GLCM plane sizes are int32.
constexpr std::uint64_t kMaxChunkRows = kTerrainMaxRows;
constexpr std::uint64_t kMaxChunkPixels = std::numeric_limits<std::int32_t>::max();
// A pool is rebuilt once free device memory has fallen by more than this.
constexpr std::uint64_t kPoolFreeDropMiB = 512;

std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }
std::uint64_t round_down(std::uint64_t n, std::uint64_t to) { return n / to * to; }
std::uint64_t share(std::uint64_t bytes) {
  return static_cast<std::uint64_t>(0.8 * static_cast<double>(bytes));
}

// Bytes one worker holds for chunks of `rows` rows.
struct WorkerBytes {
  std::uint64_t host_fixed;    // the halo rows of both input buffers
  std::uint64_t host_per_row;  // both input buffers, the slot's two planes, the host copy
  std::uint64_t device_per_row;
  std::uint64_t host(std::uint64_t rows) const { return host_fixed + host_per_row * rows; }
  std::uint64_t device(std::uint64_t rows) const { return device_per_row * rows; }
};

WorkerBytes worker_bytes(const FocalChunkSizing& s) {
  const std::uint64_t row = 4ull * static_cast<std::uint64_t>(s.width);
  const std::uint64_t bands = static_cast<std::uint64_t>(std::max(1, s.out_bands));
  return {2 * row * static_cast<std::uint64_t>(s.halo_rows), row * (4 + (bands > 1 ? bands : 0)),
          row * bands};
}

[[noreturn]] void refuse_one_worker(std::uint64_t rows, const FocalChunkSizing& s,
                                    std::uint64_t needed, std::uint64_t available,
                                    const char* memory) {
  throw std::runtime_error(
      "MemoryError: one chunk of " + std::to_string(rows) +
      " rows (one block of the source) with its " + std::to_string(s.halo_rows) +
      " halo rows requires " + std::to_string(needed >> 20) + " MB but only " +
      std::to_string(available >> 20) + " MB of " + memory + " memory is available for the run.");
}

}  // namespace

ChunkLayout focal_chunk_layout(const FocalChunkSizing& s) {
  const std::uint64_t width = static_cast<std::uint64_t>(s.width);
  const std::uint64_t height = static_cast<std::uint64_t>(s.height);
  const std::uint64_t launch_rows =
      std::max<std::uint64_t>(1, std::min(kMaxChunkRows, kMaxChunkPixels / width));
  const std::uint64_t block =
      std::min({static_cast<std::uint64_t>(std::max(1, s.block_height)), height, launch_rows});
  const WorkerBytes bytes = worker_bytes(s);
  const std::uint64_t host_limit = share(s.host_budget);
  const std::uint64_t device_limit = share(s.free_device);

  if (bytes.host(block) > host_limit) {
    refuse_one_worker(block, s, bytes.host(block), host_limit, "host");
  }
  if (bytes.device(block) > device_limit) {
    refuse_one_worker(block, s, bytes.device(block), device_limit, "device");
  }
  const std::uint64_t workers =
      std::min({static_cast<std::uint64_t>(std::max(1, s.threads)), host_limit / bytes.host(block),
                device_limit / bytes.device(block)});

  const std::uint64_t fit_rows =
      std::min((host_limit / workers - bytes.host_fixed) / bytes.host_per_row,
               device_limit / workers / bytes.device_per_row);
  const std::uint64_t wanted =
      round_up((height + kChunksPerWorker * workers - 1) / (kChunksPerWorker * workers), block);
  std::uint64_t rows = std::min(wanted, std::max(block, round_down(fit_rows, block)));
  rows = std::min({rows, height, round_down(launch_rows, block)});
  return {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(workers),
          static_cast<std::int64_t>((height + rows - 1) / rows)};
}

namespace {

// Rows a chunk's input holds beyond its own: the window's reach, and for
// texture one more below for the neighbours of the last window row.
struct Halo {
  std::int32_t above;
  std::int32_t below;
};

// A chain holds one neighbourhood operation (the plan builder refuses more).
Halo halo_of(const ExecutionPlan& plan) {
  if (plan.has_focal) return {plan.focal.radius, plan.focal.radius};
  if (plan.has_terrain) return {1, 1};
  const std::int32_t h = plan.texture.window / 2;
  return {h, h + 1};
}

struct GlcmRange {
  float val_min;
  float val_max;
};

// One of a worker's two input buffers with the stream that reads it.
struct BufferSet {
  float* host;
  float* dev;
  device::Stream* stream;
};

struct PendingChunk {
  std::int32_t row0;
  std::int32_t rows;
  std::int32_t set;
};

// A worker reads chunk i + 1 into one buffer set while chunk i computes from
// the other; a chunk's output is collected when the next one is ready to
// launch, or at the end of the worker's share.
struct FocalWorker {
  ThreadSlot* slot;
  BufferSet sets[2];
  std::int32_t next_set = 0;
  std::optional<PendingChunk> pending;
  std::vector<float> bands_host;  // several bands, band after band
  float* strip() { return bands_host.empty() ? slot->out_host : bands_host.data(); }
};

std::uint64_t pool_host_bytes(const FocalPoolKey& key) {
  return static_cast<std::uint64_t>(key.threads) * 2 * (key.in_bytes + 4 * key.chunk_pixels);
}
std::uint64_t pool_device_bytes(const FocalPoolKey& key) {
  return static_cast<std::uint64_t>(key.threads) * 4 * key.chunk_pixels * key.out_bands;
}

bool pool_serves(const EngineCaches& caches, const FocalPoolKey& key) {
  const FocalPoolKey& held = caches.focal_key;
  return !caches.focal_pool.empty() && held.in_bytes == key.in_bytes &&
         held.out_bands == key.out_bands && held.threads == key.threads &&
         held.chunk_pixels == key.chunk_pixels && held.halo == key.halo &&
         key.free_mib + kPoolFreeDropMiB >= held.free_mib;
}

// Reuses the pool when it was built for these sizes, else rebuilds it. The
// key is stored last, so a rebuild that fails part way is redone next run.
void ensure_focal_pool(EngineCaches& caches, const FocalPoolKey& key) {
  if (pool_serves(caches, key)) return;
  release_focal_pool(caches);
  caches.focal_pool.resize(key.threads);
  caches.focal_second_inputs.assign(key.threads, nullptr);
  caches.focal_second_inputs_dev.assign(key.threads, nullptr);
  caches.focal_second_streams.assign(key.threads, nullptr);
  const unsigned input_flags = device::kHostMapped | device::kHostWriteCombined;
  for (std::int32_t t = 0; t < key.threads; ++t) {
    ThreadSlot& slot = caches.focal_pool[t];
    alloc_single_plane_slot(slot, key.chunk_pixels * 4);
    slot.halo_host = static_cast<float*>(device::host_alloc(key.in_bytes, input_flags));
    device::fill(slot.halo_host, 0, key.in_bytes);
    slot.halo_dev = device::host_device_alias(slot.halo_host);
    slot.focal_out_dev =
        static_cast<float*>(device::device_alloc(key.chunk_pixels * key.out_bands * 4));
    slot.halo_bytes = key.in_bytes;
    slot.focal_out_bands = key.out_bands;
    float*& second = caches.focal_second_inputs[t];
    second = static_cast<float*>(device::host_alloc(key.in_bytes, input_flags));
    device::fill(second, 0, key.in_bytes);
    caches.focal_second_inputs_dev[t] = device::host_device_alias(second);
    caches.focal_second_streams[t] = device::stream_create();
  }
  caches.focal_key = key;
}

// What every worker shares, read-only but for each worker's own entry.
struct FocalRun {
  const ExecutionPlan& plan;
  const SourceReader& reader;
  std::int32_t width;
  std::int32_t height;
  std::int32_t chunk_rows;
  std::uint64_t chunk_pixels;
  Halo halo;
  std::int32_t out_bands;
  GlcmRange glcm_range;
  std::vector<FocalWorker>& workers;

  std::int32_t rows_of(std::int64_t chunk, std::int32_t* row0) const {
    *row0 = static_cast<std::int32_t>(chunk * chunk_rows);
    return std::min(chunk_rows, height - *row0);
  }
};

// The halo input contract: buffer row j holds image row row0 - above + j,
// rows beyond the image are copies of its edge rows.
void fill_input(const FocalRun& r, std::int32_t worker, std::int32_t row0, std::int32_t rows,
                float* input) {
  const std::int32_t first = row0 - r.halo.above;
  const std::int32_t in_rows = rows + r.halo.above + r.halo.below;
  const std::int32_t s = std::max(0, first);
  const std::int32_t e = std::min(r.height, first + in_rows);  // exclusive
  const std::size_t row_floats = static_cast<std::size_t>(r.width);
  float* first_read = input + static_cast<std::size_t>(s - first) * row_floats;
  r.reader.read(worker, {0, s, r.width, e - s}, first_read, row_floats * (e - s));
  for (std::int32_t j = 0; j < s - first; ++j) {
    std::memcpy(input + j * row_floats, first_read, row_floats * sizeof(float));
  }
  const float* last_read = input + static_cast<std::size_t>(e - 1 - first) * row_floats;
  for (std::int32_t j = e - first; j < in_rows; ++j) {
    std::memcpy(input + j * row_floats, last_read, row_floats * sizeof(float));
  }
}

constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

void launch_chunk(const FocalRun& r, const float* in, float* out, std::int32_t row0,
                  std::int32_t rows, device::Stream* stream) {
  const ExecutionPlan& plan = r.plan;
  const std::int32_t in_rows = rows + r.halo.above + r.halo.below;
  if (plan.has_focal) {
    const FocalParams& f = plan.focal;
    launch_focal_kernel(in, out, r.width, in_rows, r.width, rows, f.radius, f.stat,
                        f.shape == kShapeCircle ? 1 : 0, f.clamp_border, row0 - r.halo.above,
                        r.height, stream);
  } else if (plan.has_terrain) {
    const TerrainParams& t = plan.terrain;
    launch_terrain_kernel(in, out, r.width, in_rows, r.width, rows, t.metric_mask, t.cell_x,
                          t.cell_y, static_cast<float>(t.sun_azimuth * kRadiansPerDegree),
                          static_cast<float>(t.sun_altitude * kRadiansPerDegree),
                          uses_zevenbergen_gradient(t.method), slope_unit_code(t.unit),
                          r.chunk_pixels, stream);
  } else {
    const TextureParams& t = plan.texture;
    device::fill_async(out, 0, r.chunk_pixels * r.out_bands * sizeof(float), stream);
    const GlcmRows glcm_rows{r.halo.above, row0, r.height};
    // Averaged directions add into one set of planes; separate ones fill
    // planes 18 d to 18 d + 17.
    for (std::int32_t d = 0; d < kGlcmDirectionCount; ++d) {
      float* planes = t.average_directions ? out : out + d * kGlcmFeatureCount * r.chunk_pixels;
      launch_glcm_kernel(in, planes, r.width, in_rows, glcm_rows, r.width, rows, t.window, t.levels,
                         r.glcm_range.val_min, r.glcm_range.val_max, kGlcmDirections[d].dx,
                         kGlcmDirections[d].dy, r.chunk_pixels, t.log_scale, stream);
    }
    if (t.average_directions) {
      launch_glcm_avg_divide(out, static_cast<int>(r.chunk_pixels), kGlcmFeatureCount,
                             kGlcmDirectionCount, stream);
    }
  }
}

// Waits for the chunk and copies its planes to the worker's strip, band
// after band, rows x W floats each.
void collect(const FocalRun& r, FocalWorker& w, const PendingChunk& p) {
  device::Stream* stream = w.sets[p.set].stream;
  const std::size_t strip = static_cast<std::size_t>(r.width) * p.rows;
  for (std::int32_t k = 0; k < r.out_bands; ++k) {
    device::copy_async(w.strip() + k * strip, w.slot->focal_out_dev + k * r.chunk_pixels,
                       strip * sizeof(float), device::CopyKind::DeviceToHost, stream);
  }
  device::stream_synchronize(stream);
}

void hand_on(const FocalRun& r, FocalWorker& w, const PendingChunk& p) {
  hand_out_strip(r.plan, w.strip(), r.width, p.row0, p.rows, r.out_bands);
}

void run_focal_chunk(const FocalRun& r, std::int32_t worker, std::int64_t chunk) {
  FocalWorker& w = r.workers[worker];
  std::int32_t row0;
  const std::int32_t rows = r.rows_of(chunk, &row0);
  const std::int32_t set = w.next_set;
  fill_input(r, worker, row0, rows, w.sets[set].host);

  // The output planes are shared by both sets: the previous chunk leaves
  // them before this one launches.
  const std::optional<PendingChunk> previous = std::exchange(w.pending, std::nullopt);
  if (previous) collect(r, w, *previous);
  launch_chunk(r, w.sets[set].dev, w.slot->focal_out_dev, row0, rows, w.sets[set].stream);
  w.pending = PendingChunk{row0, rows, set};
  w.next_set = 1 - set;
  if (previous) hand_on(r, w, *previous);
}

void drain_worker(const FocalRun& r, std::int32_t worker, bool complete) {
  FocalWorker& w = r.workers[worker];
  const std::optional<PendingChunk> last = std::exchange(w.pending, std::nullopt);
  if (!last) return;
  if (!complete) {
    device::stream_synchronize(w.sets[last->set].stream);
    return;
  }
  collect(r, w, *last);
  hand_on(r, w, *last);
}

// The automatic GLCM range of the band: its stored statistics when GDAL has
// them, else the smallest and largest finite values read (no data is NaN
// and left out). Without any finite value the range stays empty.
GlcmRange finite_range(const FocalRun& r, const RasterInfo& source, std::int64_t chunks,
                       std::int32_t workers, const std::function<bool()>& stopped) {
  const std::size_t band = static_cast<std::size_t>(r.plan.bands[0]);
  const std::optional<StoredRange> stored =
      band < source.band_stored_range.size() ? source.band_stored_range[band] : std::nullopt;
  if (stored && std::isfinite(stored->min) && std::isfinite(stored->max)) {
    return {static_cast<float>(stored->min), static_cast<float>(stored->max)};
  }

  std::vector<GlcmRange> found(
      workers, {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()});
  run_chunk_loop({workers, chunks, false, stopped}, [&](std::int32_t worker, std::int64_t chunk) {
    std::int32_t row0;
    const std::int32_t rows = r.rows_of(chunk, &row0);
    // The slot's output plane is not write-combined, so reading it back is quick.
    float* values = r.workers[worker].slot->out_host;
    r.reader.read(worker, {0, row0, r.width, rows}, values, r.chunk_pixels);
    float lo = found[worker].val_min;
    float hi = found[worker].val_max;
    const std::size_t n = static_cast<std::size_t>(r.width) * rows;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = values[i];
      const bool finite = std::isfinite(v);
      lo = finite && v < lo ? v : lo;
      hi = finite && v > hi ? v : hi;
    }
    found[worker] = {lo, hi};
  });
  GlcmRange range = found[0];
  for (const GlcmRange& f : found) {
    range.val_min = std::min(range.val_min, f.val_min);
    range.val_max = std::max(range.val_max, f.val_max);
  }
  if (range.val_min > range.val_max) return {0.0f, 0.0f};
  return range;
}

}  // namespace

void run_engine_focal(const Chain& chain, const RasterInfo& source, ExecutionPlan& plan,
                      bool verbose, const std::function<bool()>& stopped) {
  if (stopped && stopped()) return;
  RunWorkspace workspace(EngineKind::Focal);
  EngineCaches& caches = workspace.caches();
  const std::uint64_t budget = workspace.budget();

  const Halo halo = halo_of(plan);
  const std::int32_t out_bands = std::max(1, plan.out_bands);
  // The pool's own buffers count as free: a rebuild releases them first.
  const std::uint64_t free_device =
      device::mem_info().free_bytes + pool_device_bytes(caches.focal_key);
  const ChunkLayout layout = focal_chunk_layout(
      {budget + pool_host_bytes(caches.focal_key), free_device, std::max(1, omp_get_max_threads()),
       source.width, source.height, source.block_height, halo.above + halo.below, out_bands});

  const std::uint64_t chunk_pixels =
      static_cast<std::uint64_t>(source.width) * static_cast<std::uint64_t>(layout.rows);
  const std::uint64_t in_bytes =
      4ull * static_cast<std::uint64_t>(source.width) *
      (static_cast<std::uint64_t>(layout.rows) + halo.above + halo.below);
  ensure_focal_pool(
      caches, {in_bytes, out_bands, layout.workers, chunk_pixels, halo.above, free_device >> 20});

  std::vector<FocalWorker> workers(layout.workers);
  for (std::int32_t t = 0; t < layout.workers; ++t) {
    ThreadSlot& slot = caches.focal_pool[t];
    FocalWorker& w = workers[t];
    w.slot = &slot;
    w.sets[0] = {slot.halo_host, slot.halo_dev, slot.stream};
    w.sets[1] = {caches.focal_second_inputs[t], caches.focal_second_inputs_dev[t],
                 caches.focal_second_streams[t]};
    if (out_bands > 1) w.bands_host.resize(chunk_pixels * out_bands);
  }

  SourceReader reader(chain.path, source, {plan.bands[0]});
  reader.open(layout.workers);
  FocalRun run{plan,         reader, source.width, source.height, layout.rows,
               chunk_pixels, halo,   out_bands,    {0.0f, 0.0f},  workers};
  if (plan.has_texture) {
    const TextureParams& t = plan.texture;
    if (t.val_min == 0.0f && t.val_max == 0.0f) {
      // The levels span the values as they are quantised: with log_scale,
      // the logged ones (the transform keeps the order of finite values).
      run.glcm_range = finite_range(run, source, layout.count, layout.workers, stopped);
      if (t.log_scale) {
        run.glcm_range = {glcm_log_value(run.glcm_range.val_min),
                          glcm_log_value(run.glcm_range.val_max)};
      }
    } else {
      run.glcm_range = {t.val_min, t.val_max};
    }
  }

  run_chunk_loop(
      {layout.workers, layout.count, verbose, stopped},
      [&](std::int32_t worker, std::int64_t chunk) { run_focal_chunk(run, worker, chunk); },
      [&](std::int32_t worker, bool complete) { drain_worker(run, worker, complete); });
}

}  // namespace velmorin
