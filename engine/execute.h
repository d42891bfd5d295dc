// The run entry: compile the chain once, install the output targets, choose
// one engine.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/chunk_queue.h"
#include "engine/raster_result.h"
#include "model/chain.h"
#include "model/execution_plan.h"

namespace velmorin {

// What one run compiles before anything is created: the source's
// description (read once) and the plan built over it.
struct PreparedRun {
  RasterInfo source;
  ExecutionPlan plan;
  RasterInfo output;           // the output grid: the first reprojection's, else the source's
  std::int32_t output_bands;   // plan_output_bands(plan)
};

// Reads the description and builds the plan, so that a refused chain fails
// before anything is created.
PreparedRun prepare_run(const Chain& chain);

// Runs the prepared chain on its engine. Stops before the next chunk once
// the stream's consumer or the caller waiting for this thread's run cancels.
void run_prepared(const Chain& chain, PreparedRun& run, const std::shared_ptr<ChunkQueue>& queue,
                  bool verbose);

// Copies each strip into `result` at its rows. Strips that do not match the
// result's width or reach past its height are not written.
ChunkSink execute_memory_sink(RasterResult* result);

// Whether the engine choice gives the plan to the reprojection engine: a
// reprojection and no neighbourhood operation (has_neighbourhood).
bool uses_reproject_engine(const ExecutionPlan& plan);

// Output band count of a plan: its out_bands with a neighbourhood operation, else 1.
std::int32_t plan_output_bands(const ExecutionPlan& plan);

}  // namespace velmorin
