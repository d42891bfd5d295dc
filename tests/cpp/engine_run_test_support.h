// Checks every chunked engine shares, given one way to run the engine.
#pragma once

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "model/execution_plan.h"

namespace velmorin::testing {

// The first strip fails; every other one is slow enough for the failure to
// be recorded before its worker could begin another chunk. `run` runs
// `plan`, which must give more chunks than workers.
inline void expect_first_failure_ends_the_run(ExecutionPlan& plan,
                                              const std::function<void()>& run) {
  std::atomic<int> calls{0};
  plan.stream_sink = [&](int, int, float*, int) {
    if (calls++ == 0) throw std::overflow_error("sink failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  try {
    run();
    FAIL() << "no error";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "sink failed");
  }
  // Chunks already begun run to their end; none begins after the failure.
  EXPECT_LE(calls.load(), omp_get_max_threads());
  // The caches stay usable: the next run completes.
  plan.stream_sink = nullptr;
  EXPECT_NO_THROW(run());
}

}  // namespace velmorin::testing
