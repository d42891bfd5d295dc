// The engine for chains with a focal, terrain or texture operation: one
// neighbourhood kernel over full-width chunks of one source band, each read
// with halo rows above and below it.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/standard_path.h"
#include "model/chain.h"
#include "model/execution_plan.h"

namespace velmorin {

struct FocalChunkSizing {
  std::uint64_t host_budget;  // bytes
  std::uint64_t free_device;  // bytes
  std::int32_t threads;       // T, the most workers wanted
  std::int32_t width;         // W
  std::int32_t height;        // H
  std::int32_t block_height;  // b
  std::int32_t halo_rows;     // input rows of a chunk beyond its own, above and below together
  std::int32_t out_bands;     // n_out
};

// Per worker: two halo input buffers, an input and an output plane, the
// device output planes and, for several bands, their host copy; all within
// 80 % of the host budget and of the free device memory. Chunks are whole
// source blocks, about two per worker (so each worker reads a chunk while
// its last one computes), never fewer rows than one block unless a launch
// could not hold them. Workers whose buffers for one block do not fit are
// not started; when not even one fits, the run is refused with a
// "MemoryError: " message.
ChunkLayout focal_chunk_layout(const FocalChunkSizing& s);

// `stopped`, when given, is asked before the run and before every chunk:
// once it answers true no further chunk begins. Writes every band of each
// strip to the plan's out_dataset when it has one, else the first to its
// out_band, then hands the strip to the sinks.
void run_engine_focal(const Chain& chain, const RasterInfo& source, ExecutionPlan& plan,
                      bool verbose, const std::function<bool()>& stopped = {});

}  // namespace velmorin
