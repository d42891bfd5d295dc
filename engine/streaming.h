// Streaming: a detached worker runs the chain and hands finished strips to a
// ChunkQueue that Python drains.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/chunk_queue.h"
#include "model/execution_plan.h"

namespace velmorin {

// The stream sink of a run: copies each strip into a Chunk and queues it.
ChunkSink execute_stream_sink(std::shared_ptr<ChunkQueue> queue, std::int32_t stream_band_count);

}  // namespace velmorin
