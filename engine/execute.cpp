/*
 * Compiles a chain into a plan over its source description, attaches the file, memory and stream
 * outputs, and then passes the run to the focal, reprojection or standard engine. Chain::execute
 * calls prepare_run, attaches its targets to the plan, then calls run_prepared, which merges the
 * stream's and the caller's cancellation into one stop check that the engines poll.
 */
#include "engine/execute.h"

#include <cstring>
#include <functional>

#include "engine/focal_engine.h"
#include "engine/reproject_engine.h"
#include "engine/run_control.h"
#include "engine/standard_path.h"
#include "engine/streaming.h"

namespace velmorin {

// Only the focal engine gives several output bands; every other engine counts as one.
std::int32_t plan_output_bands(const ExecutionPlan& plan) {
  return uses_focal_engine(plan) ? plan.out_bands : 1;
}

bool uses_focal_engine(const ExecutionPlan& plan) {
  return plan.has_focal || plan.has_terrain || plan.has_texture;
}

bool uses_reproject_engine(const ExecutionPlan& plan) {
  // A focal, terrain or texture operation takes precedence, so a chain that also reprojects goes
  // to the focal engine.
  return plan.has_reproject && !uses_focal_engine(plan);
}

ChunkSink execute_memory_sink(RasterResult* result) {
  const std::int64_t width = result->width;
  const std::int64_t height = result->height;
  const std::int32_t bands = result->bands;
  return [result, width, height, bands](int cols, int rows, float* data, int row0) {
    if (cols != width || row0 < 0 || row0 + static_cast<std::int64_t>(rows) > height) return;
    const std::size_t strip = static_cast<std::size_t>(cols) * rows;
    for (std::int32_t b = 0; b < bands; ++b) {
      // Both the strip and the result hold band after band. Example: width 100, height 50, row0
      // 20: band 1 of the strip lands at offset 5000 + 2000.
      std::memcpy(result->data.data() + b * width * height + static_cast<std::int64_t>(row0) * cols,
                  data + b * strip, strip * sizeof(float));
    }
  };
}

PreparedRun prepare_run(const Chain& chain) {
  PreparedRun run;
  run.source = read_raster_info(chain.path);
  run.plan = build_execution_plan(chain.ops, run.source);
  run.output = run.plan.has_reproject ? run.plan.target : run.source;
  run.output_bands = plan_output_bands(run.plan);
  return run;
}

void run_prepared(const Chain& chain, PreparedRun& run, const std::shared_ptr<ChunkQueue>& queue,
                  bool verbose) {
  // With a queue, strips also go to the stream sink, sized by the plan's output bands.
  if (queue) run.plan.stream_sink = execute_stream_sink(queue, run.output_bands);
  const CancelFlag caller = current_cancel_flag();
  // The lambda holds its own copy of the queue pointer, so the queue stays alive for as long as an
  // engine can call the check.
  const std::function<bool()> stopped = [queue, caller] {
    return (queue && queue->cancelled.load()) || (caller && caller->load());
  };
  // First match: a neighbourhood operation, else a reprojection, else the standard path.
  if (uses_focal_engine(run.plan)) {
    run_engine_focal(chain, run.source, run.plan, verbose, stopped);
  } else if (uses_reproject_engine(run.plan)) {
    run_engine_reproject(chain, run.source, run.plan, verbose, stopped);
  } else {
    run_standard_path(chain, run.source, run.plan, verbose, stopped);
  }
  // Only the caller's cancellation raises RunCancelled; a consumer's cancellation ends the run
  // without an exception here.
  if (caller && caller->load()) throw RunCancelled();
}

void Chain::execute(GDALRasterBand* out_band, RasterResult* result, std::shared_ptr<ChunkQueue> queue,
                    bool verbose) const {
  PreparedRun run = prepare_run(*this);
  // A null out_band keeps whatever the plan already holds.
  if (out_band) run.plan.out_band = out_band;
  if (result) run.plan.memory_sink = execute_memory_sink(result);
  run_prepared(*this, run, queue, verbose);
}

}  // namespace velmorin
