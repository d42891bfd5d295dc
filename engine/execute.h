// The run entry: compile the chain, install the output targets, choose one engine.
#pragma once

#include "engine/raster_result.h"
#include "model/execution_plan.h"

namespace velmorin {

// Copies each strip into `result` at its rows. Strips that do not match the
// result's width or reach past its height are not written.
ChunkSink execute_memory_sink(RasterResult* result);

// Output band count of a plan: its out_bands with a neighbourhood operation, else 1.
std::int32_t plan_output_bands(const ExecutionPlan& plan);

}  // namespace velmorin
