#include "engine/execute.h"

#include <cstring>
#include <functional>

#include "engine/chunk_queue.h"
#include "engine/not_built.h"
#include "engine/standard_path.h"
#include "engine/streaming.h"
#include "model/chain.h"

namespace velmorin {

std::int32_t plan_output_bands(const ExecutionPlan& plan) {
  return (plan.has_focal || plan.has_terrain || plan.has_texture) ? plan.out_bands : 1;
}

ChunkSink execute_memory_sink(RasterResult* result) {
  const std::int64_t width = result->width;
  const std::int64_t height = result->height;
  const std::int32_t bands = result->bands;
  return [result, width, height, bands](int cols, int rows, float* data, int row0) {
    if (cols != width || row0 < 0 || row0 + static_cast<std::int64_t>(rows) > height) return;
    const std::size_t strip = static_cast<std::size_t>(cols) * rows;
    for (std::int32_t b = 0; b < bands; ++b) {
      std::memcpy(result->data.data() + b * width * height + static_cast<std::int64_t>(row0) * cols,
                  data + b * strip, strip * sizeof(float));
    }
  };
}

void Chain::execute(GDALRasterBand* out_band, RasterResult* result, std::shared_ptr<ChunkQueue> queue,
                    bool verbose) const {
  ExecutionPlan plan = build_execution_plan(ops, read_raster_info(path));
  if (out_band) plan.out_band = out_band;
  if (result) plan.memory_sink = execute_memory_sink(result);
  if (queue) plan.stream_sink = execute_stream_sink(queue, plan_output_bands(plan));

  require_built(plan);
  std::function<bool()> cancelled;
  if (queue) cancelled = [queue] { return queue->cancelled.load(); };
  run_standard_path(*this, plan, verbose, cancelled);
}

}  // namespace velmorin
