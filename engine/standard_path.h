// The engine for chains of band algebra with an optional polygon clip.
#pragma once

#include <cstdint>
#include <functional>

#include "model/chain.h"
#include "model/execution_plan.h"

namespace velmorin {

// Bytes of the span rows that all workers of a clipped run hold together at
// most: a chunk of a long, thin raster would otherwise hold gigabytes of
// fixed 8,196-byte rows.
constexpr std::uint64_t kSpanRowsBudget = 256ull << 20;

struct StandardChunkSizing {
  std::uint64_t host_budget;      // bytes
  std::uint64_t free_device;      // bytes
  std::int32_t threads;           // T, the most workers wanted
  std::int32_t bands;             // nb, input planes
  std::int32_t width;             // W
  std::int32_t height;            // H
  std::int32_t block_height;      // BH
  bool object_storage;
  bool clip = false;              // one span row per chunk row and worker
};

struct ChunkLayout {
  std::int32_t rows;     // R, rows of every chunk but perhaps the last
  std::int32_t workers;  // at most T: fewer when T workers' buffers do not fit the budget
  std::int64_t count;    // chunks
};

// About two chunks per worker locally, as few and as large chunks as the
// budgets allow for object storage, always whole source blocks and never
// fewer rows than one block. Workers whose buffers for one block do not fit
// the host budget are not started; when not even one fits, the run is
// refused with a "MemoryError: " message.
ChunkLayout standard_chunk_layout(const StandardChunkSizing& s);

// `stopped`, when given, is asked before the run and before every chunk:
// once it answers true no further chunk begins.
void run_standard_path(const Chain& chain, const RasterInfo& source, ExecutionPlan& plan,
                       bool verbose, const std::function<bool()>& stopped = {});

}  // namespace velmorin
