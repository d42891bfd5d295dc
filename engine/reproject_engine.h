// The engine for chains that reproject: full-width row chunks of the target
// grid, each warped from a window of the source around its footprint, then
// the algebra program and the clip, as on the standard path.
#pragma once

#include <cstdint>
#include <functional>

#include "model/chain.h"
#include "model/execution_plan.h"

namespace velmorin {

struct ReprojectChunkSizing {
  std::uint64_t host_budget;    // H, bytes
  std::uint64_t device_budget;  // V = 0.9 x free device memory, bytes
  std::int32_t threads;         // T, the most workers wanted
  std::int32_t bands;           // nb
  std::int32_t source_width;
  std::int32_t source_height;
  std::int32_t source_block_width;
  std::int32_t source_block_height;
  std::int32_t target_width;
  std::int32_t target_height;
  std::int32_t target_block_height;
  double scale_x;  // source pixels per target pixel
  double scale_y;
  bool clip = false;  // one span row per chunk row and worker
};

struct ReprojectChunkLayout {
  std::int32_t rows;          // R, a multiple of the target block height
  std::int32_t workers;       // T after the budgets
  std::int32_t window_width;  // SW x SH, the window every slot holds
  std::int32_t window_height;
  std::int64_t count;  // chunks
};

// Chunk rows grow by target blocks while T workers fit both budgets; the
// window is sized from the scale with a factor of 1.5 and margins of two
// source blocks and 128 pixels, shrunk to what device memory leaves; workers
// whose buffers do not fit are not started, and a run whose single worker
// does not fit even with a shrunk window is refused with "MemoryError: ".
ReprojectChunkLayout reproject_chunk_layout(const ReprojectChunkSizing& s);

// `stopped`, when given, is asked before the run and before every chunk.
void run_engine_reproject(const Chain& chain, const RasterInfo& source, ExecutionPlan& plan, bool verbose,
                          const std::function<bool()>& stopped = {});

}  // namespace velmorin
