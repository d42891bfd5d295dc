/*
 * Reduces a stack of scenes, band 1 of each, pixel by pixel on the device into one output plane
 * per strip. temporal_params checks the scene indices and, for the trend, centres the time values.
 * temporal_chunk_rows sizes the strips from the host budget and free device memory.
 * run_engine_temporal takes the workspace and calls reduce_stack, which opens one reader per scene
 * and drives run_overlapped_chunks, so that the next strip's scenes are read while the stream
 * reduces the current one. The buffers live in the workspace's temporal cache.
 */
#include "engine/temporal_engine.h"

#include <gdal_priv.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <stdexcept>

#include "engine/gdal_io.h"
#include "engine/run_workspace.h"
#include "engine/source_reader.h"
#include "engine/strip_outputs.h"
#include "engine/stream_overlap.h"
#include "kernels/temporal.h"
#include "kernels/temporal_math.h"

namespace velmorin {

// Maps an operation name to its kernel code. The map is built once on first call and only read
// afterwards.
const std::unordered_map<std::string, std::int32_t>& temporal_op_codes() {
  static const std::unordered_map<std::string, std::int32_t> codes = {
      {"diff", kTemporalDiff},   {"ratio", kTemporalRatio}, {"anomaly_mean", kTemporalAnomalyMean},
      {"anomaly_baseline", kTemporalAnomalyBaseline},       {"trend", kTemporalTrend},
      {"mean", kTemporalMean},   {"std", kTemporalStd},     {"min", kTemporalMin},
      {"max", kTemporalMax}};
  return codes;
}

namespace {
void require_scene(const char* name, std::int32_t index, std::int32_t scenes) {
  if (index < 0 || index >= scenes) {
    throw std::invalid_argument("temporal: " + std::string(name) + "=" + std::to_string(index) +
                                " is outside the stack of " + std::to_string(scenes) + " scenes");
  }
}
}  // namespace

TemporalParams temporal_params(std::int32_t op, std::int32_t t0, std::int32_t t1,
                               const std::vector<float>& time_values, std::int32_t scenes) {
  TemporalParams params;
  params.op = op;
  params.t0 = t0;
  // A negative t1 means the last scene: with 5 scenes, t1 = -1 becomes 4.
  params.t1 = t1 < 0 ? scenes - 1 : t1;
  // Only the indices the operation reads are checked, so an unused t0 or t1 may lie outside the
  // stack.
  if (temporal_op_reads_t0(op)) require_scene("t0", params.t0, scenes);
  if (temporal_op_reads_t1(op)) require_scene("t1", params.t1, scenes);
  params.time_values = time_values;
  // Operations other than the trend keep the time values as given.
  if (op != kTemporalTrend) return params;

  // Trend time values must be either absent or exactly one per scene.
  if (!time_values.empty() && time_values.size() != static_cast<std::size_t>(scenes)) {
    throw std::invalid_argument("temporal: " + std::to_string(time_values.size()) +
                                " time values for " + std::to_string(scenes) + " scenes");
  }
  std::vector<float> times = time_values;
  // Without time values the scene indices serve as times: 4 scenes give 0, 1, 2, 3.
  if (times.empty()) {
    for (std::int32_t k = 0; k < scenes; ++k) times.push_back(static_cast<float>(k));
  }
  // The kernel receives the centred times and their denominator, not the raw values.
  TrendTimes trend = centre_trend_times(times);
  params.time_values = std::move(trend.centred);
  params.trend_denominator = trend.denominator;
  return params;
}

std::int32_t temporal_chunk_rows(const TemporalChunkSizing& s) {
  const std::uint64_t n = static_cast<std::uint64_t>(s.scenes);
  const std::uint64_t plane_row = 4 * static_cast<std::uint64_t>(s.width);
  const std::uint64_t height = static_cast<std::uint64_t>(s.height);
  const std::uint64_t block = static_cast<std::uint64_t>(s.block_height);

  // What one chunk row holds: two read sets of n planes and the slot's two
  // planes on the host, the scene stack on the device.
  const std::uint64_t smallest = std::min(block, height);
  const std::uint64_t host_bytes = smallest * (2 * n + 2) * plane_row;
  const std::uint64_t device_bytes = smallest * n * plane_row;
  // The smallest chunk, one block or the whole height if that is shorter, must fit. With n = 10,
  // width 1000 and 256-row blocks, the host needs 256 * 22 * 4000 = 22,528,000 bytes.
  if (host_bytes > s.host_budget) refuse_one_block(smallest, host_bytes, s.host_budget, "host");
  if (device_bytes > s.free_device) {
    refuse_one_block(smallest, device_bytes, s.free_device, "device");
  }

  // Only 60% of the host budget and 85% of free device memory are planned for.
  const std::uint64_t host_share = static_cast<std::uint64_t>(0.6 * static_cast<double>(s.host_budget));
  const std::uint64_t device_share =
      static_cast<std::uint64_t>(0.85 * static_cast<double>(s.free_device));
  // Take a 1e9-byte budget, n = 10, width 1000 and 8e8 free device bytes. Then rows_host = 6e8 /
  // (23 * 4000) / 2 = 3260 and rows_device = 6.8e8 / 40000 = 17000, so 3260 goes to
  // whole_block_rows.
  const std::uint64_t rows_host = host_share / ((2 * n + 3) * plane_row) / 2;
  const std::uint64_t rows_device = device_share / (n * plane_row);
  return whole_block_rows(std::min(rows_host, rows_device), block, height);
}

namespace {

void build_temporal_buffers(TemporalBufferCache& cache, std::int32_t n, std::int32_t rows,
                            std::int32_t width) {
  const std::uint64_t plane = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(rows);
  ThreadSlot& slot = cache.slot;
  alloc_single_plane_slot(slot, plane * sizeof(float));
  // The device holds the n scenes of a chunk in one allocation, scene k starting k * plane floats
  // in.
  slot.scene_stack_dev = static_cast<float*>(device::device_alloc(n * plane * sizeof(float)));
  std::vector<float*> table(n);
  // The kernel reaches the scenes through this uploaded pointer table.
  for (std::int32_t k = 0; k < n; ++k) table[k] = slot.scene_stack_dev + k * plane;
  slot.scene_table_dev = upload_table(table);
  // Each read set gets n host planes of the full chunk size, one per scene, so a shorter last
  // chunk fits as well.
  for (std::vector<float*>& set : cache.read_sets) {
    for (std::int32_t k = 0; k < n; ++k) {
      set.push_back(static_cast<float*>(device::host_alloc(plane * sizeof(float), device::kHostDefault)));
    }
  }
}

// The trend's time values on the device, freed on every path.
class DeviceTimes {
 public:
  explicit DeviceTimes(const std::vector<float>& times) {
    // Without time values, as for every operation but the trend, the pointer stays null and
    // nothing is allocated.
    if (times.empty()) return;
    const std::size_t bytes = times.size() * sizeof(float);
    device_ = static_cast<float*>(device::device_alloc(bytes));
    // A failing copy frees the allocation here, because the destructor does not run for a
    // constructor that throws.
    try {
      device::copy(device_, times.data(), bytes, device::CopyKind::HostToDevice);
    } catch (...) {
      device::device_free(device_);
      throw;
    }
  }
  ~DeviceTimes() { device::device_free(device_); }
  DeviceTimes(const DeviceTimes&) = delete;
  DeviceTimes& operator=(const DeviceTimes&) = delete;
  const float* data() const { return device_; }

 private:
  float* device_ = nullptr;
};

}  // namespace

void ensure_temporal_buffers(TemporalBufferCache& cache, std::int32_t n, std::int32_t rows,
                             std::int32_t width) {
  // The shape {n, rows, width} goes to ensure_chunk_buffers, together with
  // release_temporal_buffers and the build as its two actions.
  ensure_chunk_buffers(cache, {n, rows, width}, release_temporal_buffers,
                       [&] { build_temporal_buffers(cache, n, rows, width); });
}

void reduce_stack(TemporalBufferCache& cache, const std::vector<RasterInfo>& scenes,
                  const ExecutionPlan& plan, std::int32_t chunk_rows) {
  const std::int32_t n = plan.scene_count;
  const std::int32_t width = scenes[0].width;
  const std::int32_t height = scenes[0].height;
  ensure_temporal_buffers(cache, n, chunk_rows, width);

  // Band 1 of every scene, its nodata read as NaN.
  std::deque<SourceReader> readers;
  // A deque keeps each reader in place as more are added, so earlier readers and their open
  // handles are never moved.
  for (std::int32_t k = 0; k < n; ++k) {
    const std::string& path = plan.scene_paths[k];
    readers.emplace_back(path, scenes[k], std::vector<std::int32_t>{0});
    // Each scene gets a single read handle, used as worker 0. An open failure is raised again with
    // the scene's path in the message.
    try {
      readers.back().open(1);
    } catch (const std::runtime_error&) {
      throw std::runtime_error("Cannot open scene: " + path);
    }
  }
  const TemporalParams& params = plan.temporal;
  // Trend times are copied to the device once per run; other operations pass a null pointer.
  const DeviceTimes times(params.op == kTemporalTrend ? params.time_values : std::vector<float>{});

  ThreadSlot& slot = cache.slot;
  // Scenes on the device are a full chunk's plane apart, even when the last chunk has fewer rows.
  const std::uint64_t plane = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(chunk_rows);
  const RowChunks chunks{height, chunk_rows};
  const auto load = [&](std::int64_t chunk, int set) {
    const std::int32_t row0 = chunks.row0(chunk);
    const std::int32_t rows = chunks.rows(chunk);
    for (std::int32_t k = 0; k < n; ++k) {
      // Each reader fills its scene's plane in the given read set. With one band, only plane 0 is
      // written.
      readers[k].read(0, {0, row0, width, rows}, cache.read_sets[set][k],
                      static_cast<std::size_t>(width) * rows);
    }
  };
  const auto launch = [&](std::int64_t chunk, int set) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * chunks.rows(chunk);
    for (std::int32_t k = 0; k < n; ++k) {
      // Only the chunk's actual pixels are copied, each scene into its place in the stack, queued
      // on the slot's stream ahead of the kernel.
      device::copy_async(slot.scene_stack_dev + k * plane, cache.read_sets[set][k],
                         pixels * sizeof(float), device::CopyKind::HostToDevice, slot.stream);
    }
    // The kernel writes the slot's mapped output plane in place.
    launch_temporal_kernel(slot.scene_table_dev, slot.out_dev, pixels, n, params.op, params.t0,
                           params.t1, times.data(), params.trend_denominator, slot.stream);
    return slot.stream;
  };
  // This runs once the stream is done, so out_host holds this chunk's result.
  const auto finish = [&](std::int64_t chunk) {
    hand_out_strip(plan, slot.out_host, width, chunks.row0(chunk), chunks.rows(chunk), 1);
  };
  run_overlapped_chunks(chunks.count(), load, launch, finish);
}

void run_engine_temporal(const std::vector<RasterInfo>& scenes, ExecutionPlan& plan) {
  const QuietGdalMessages quiet;
  // An empty stack is refused before the workspace is taken.
  if (plan.scene_count == 0 || scenes.empty()) {
    throw std::runtime_error("run_engine_temporal: empty scene list");
  }
  RunWorkspace workspace(EngineKind::Temporal);
  EngineCaches& caches = workspace.caches();
  const std::uint64_t budget = workspace.budget();
  // Described afresh: the stack's description of scene 0 may be stale.
  const RasterInfo first = read_raster_info(plan.scene_paths[0]);
  // The strip height comes from the freshly read scene 0 and the workspace's host budget.
  const std::int32_t rows = temporal_chunk_rows({budget, device::mem_info().free_bytes,
                                                 plan.scene_count, first.width, first.height,
                                                 first.block_height});
  reduce_stack(caches.temporal, scenes, plan, rows);
}

}  // namespace velmorin
