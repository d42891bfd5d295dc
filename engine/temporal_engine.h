// The temporal engine: band 1 of every scene of a stack reduced pixel by pixel
// over time into one plane, chunk by chunk on one stream while the next chunk
// is read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/workspace.h"
#include "model/execution_plan.h"
#include "model/raster_info.h"

namespace velmorin {

// Operation name -> TemporalOp code; names match exactly.
const std::unordered_map<std::string, std::int32_t>& temporal_op_codes();

// The parameters of a reduction of `scenes` scenes by `op` (a TemporalOp
// code): t1 < 0 means the last scene; for the trend, the time values (the
// given ones, or 0, 1, ..., n - 1) centred, with their denominator. Throws
// std::invalid_argument for a scene index outside the stack that the code
// reads ("temporal: t0=5 is outside the stack of 3 scenes") and for a trend
// whose time values are neither none nor one per scene ("temporal: 2 time
// values for 3 scenes").
TemporalParams temporal_params(std::int32_t op, std::int32_t t0, std::int32_t t1,
                               const std::vector<float>& time_values, std::int32_t scenes);

struct TemporalChunkSizing {
  std::uint64_t host_budget;  // bytes
  std::uint64_t free_device;  // bytes
  std::int32_t scenes;        // n
  std::int32_t width;
  std::int32_t height;
  std::int32_t block_height;  // of scene 0
};

// Rows of every chunk but perhaps the last: whole blocks of scene 0 within
// 0.6 of the host budget spread over 2n + 3 planes and halved, and 0.85 of
// the free device memory over the n scene planes; at least one block, at
// most the height. Refused with a "MemoryError: " message when the buffers
// of one block of rows do not fit the host budget or the device memory.
std::int32_t temporal_chunk_rows(const TemporalChunkSizing& s);

// Makes `cache` fit the key (n scenes, R rows, W columns); a failed build
// leaves it invalid and empty.
void ensure_temporal_buffers(TemporalBufferCache& cache, std::int32_t n, std::int32_t rows,
                             std::int32_t width);

// Reduces the plan's scenes (`scenes` their descriptions) in chunks of
// `chunk_rows` rows and hands every finished strip to the plan's memory sink.
void reduce_stack(TemporalBufferCache& cache, const std::vector<RasterInfo>& scenes,
                  const ExecutionPlan& plan, std::int32_t chunk_rows);

// The engine run: releases the other engines' caches, sizes the chunks
// against both budgets, reduces.
void run_engine_temporal(const std::vector<RasterInfo>& scenes, ExecutionPlan& plan);

}  // namespace velmorin
