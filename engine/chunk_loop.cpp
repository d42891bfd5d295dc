/*
 * Runs the chunks on one OpenMP team that hands them out one at a time. A shared RunFailure keeps
 * the first exception, and stopped() consults it, so no chunk begins after any failure. nowait
 * lets each worker go straight to its drain.
 */
#include "engine/chunk_loop.h"

#include <cpl_progress.h>
#include <omp.h>

#include <atomic>
#include <exception>

#include "engine/gdal_io.h"
#include "engine/run_failure.h"

namespace velmorin {

void run_chunk_loop(const ChunkLoop& loop,
                    const std::function<void(std::int32_t worker, std::int64_t chunk)>& body,
                    const std::function<void(std::int32_t worker, bool complete)>& drain) {
  RunFailure failure;
  std::atomic<std::int64_t> finished{0};
  auto stopped = [&] { return failure.failed() || (loop.stopped && loop.stopped()); };
  if (loop.verbose) GDALTermProgress(0.0, nullptr, nullptr);

#pragma omp parallel num_threads(loop.workers)
  {
    const QuietGdalMessages quiet;
    const std::int32_t worker = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
    for (std::int64_t chunk = 0; chunk < loop.chunks; ++chunk) {
      // An OpenMP for loop cannot break, so the remaining chunks are skipped one by one instead.
      if (stopped()) continue;
      try {
        body(worker, chunk);
        if (loop.verbose) {
          const std::int64_t k = finished.fetch_add(1) + 1;
#pragma omp critical
          GDALTermProgress(static_cast<double>(k) / static_cast<double>(loop.chunks), nullptr,
                           nullptr);
        }
      } catch (...) {
        failure.record(std::current_exception());
      }
    }
    if (drain) {
      try {
        // complete is false whenever a failure or a stop cut the loop short, even in another
        // worker.
        drain(worker, !stopped());
      } catch (...) {
        failure.record(std::current_exception());
      }
    }
  }

  if (loop.verbose) GDALTermProgress(1.0, nullptr, nullptr);
  failure.rethrow();
}

}  // namespace velmorin
