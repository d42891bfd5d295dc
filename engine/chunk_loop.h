// The parallel chunk loop every engine runs: one OpenMP team, chunks handed
// out one at a time, the first failure wins, progress after every chunk.
#pragma once

#include <cstdint>
#include <functional>

namespace velmorin {

struct ChunkLoop {
  std::int32_t workers;  // the team's size; worker w uses slot w
  std::int64_t chunks;
  bool verbose;          // progress 0.0, then k / chunks per finished chunk, then 1.0
  // Asked before every chunk: once it answers true no further chunk begins.
  std::function<bool()> stopped;
};

// Runs body(worker, chunk) for every chunk until a body throws or the loop
// is stopped. Chunks already begun run to their end; then the first failure
// is raised unchanged. GDAL messages inside the loop are recorded for the
// checked reads and writes but never reach a process-wide handler, which
// could need a lock the caller holds (Python's).
//
// `drain`, when given, is called once by every worker after its share of
// the chunks, inside the team, also after a failure or a stop (complete is
// then false). An engine whose chunks finish one step later, reading the
// next chunk while the last one computes, ends its last chunk there; its
// failures count as a chunk's.
void run_chunk_loop(const ChunkLoop& loop,
                    const std::function<void(std::int32_t worker, std::int64_t chunk)>& body,
                    const std::function<void(std::int32_t worker, bool complete)>& drain = {});

}  // namespace velmorin
