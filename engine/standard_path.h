// The engine for chains of band algebra with an optional polygon clip.
#pragma once

#include <cstdint>
#include <functional>

#include "model/chain.h"
#include "model/execution_plan.h"

namespace velmorin {

struct StandardChunkSizing {
  std::uint64_t host_budget;      // bytes
  std::uint64_t free_device;      // bytes
  std::int32_t threads;           // T
  std::int32_t bands;             // nb, input planes
  std::int32_t width;             // W
  std::int32_t height;            // H
  std::int32_t block_height;      // BH
  bool object_storage;
};

// Rows of one full-width chunk: about two chunks per thread locally, as few
// and as large chunks as the budgets allow for object storage, always whole
// source blocks and never fewer rows than one block.
std::int32_t standard_chunk_rows(const StandardChunkSizing& s);

// `cancelled`, when given, is asked before the run and before every chunk:
// once it answers true no further chunk begins.
void run_standard_path(const Chain& chain, ExecutionPlan& plan, bool verbose,
                       const std::function<bool()>& cancelled = {});

}  // namespace velmorin
