#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <stdexcept>

#include "engine/raster_result.h"
#include "engine/standard_path.h"
#include "geotiff_fixtures.h"
#include "model/chain.h"

namespace velmorin {
namespace {

// 4,096 rows of 16-row strips: many more chunks than workers.
std::string tall_source() {
  static const std::string path = testing::write_geotiff(
      {"tall.tif", 64, 4096, 2, {"BLOCKYSIZE=16"}, {0, 1, 0, 0, 0, -1}, ""});
  return path;
}

TEST(StandardPath, EveryRowReachesTheSinkOnceWithTheProgramApplied) {
  Chain chain(tall_source());
  const RasterInfo source = read_raster_info(chain.path);
  ExecutionPlan plan = build_execution_plan(chain.algebra("B2 + 3")->ops, source);
  std::vector<std::atomic<int>> rows(4096);
  std::atomic<bool> values_ok{true};
  plan.memory_sink = [&](int cols, int n, float* data, int row0) {
    for (int r = row0; r < row0 + n; ++r) rows[r]++;
    for (int i = 0; i < cols * n; ++i) values_ok = values_ok && data[i] == 3.0f;
  };
  run_standard_path(chain, source, plan, false);
  for (int r = 0; r < 4096; ++r) ASSERT_EQ(rows[r], 1) << r;
  EXPECT_TRUE(values_ok);
}

TEST(StandardPath, FirstFailureEndsTheRunAndIsRaisedUnchanged) {
  Chain chain(tall_source());
  const RasterInfo source = read_raster_info(chain.path);
  ExecutionPlan plan = build_execution_plan(chain.algebra("B1")->ops, source);
  std::atomic<int> calls{0};
  // The first strip fails; every other one is slow enough for the failure to
  // be recorded before its worker could begin another chunk.
  plan.stream_sink = [&](int, int, float*, int) {
    if (calls++ == 0) throw std::overflow_error("sink failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  try {
    run_standard_path(chain, source, plan, false);
    FAIL() << "no error";
  } catch (const std::overflow_error& e) {
    EXPECT_STREQ(e.what(), "sink failed");
  }
  // Chunks already begun run to their end; none begins after the failure.
  EXPECT_LE(calls.load(), omp_get_max_threads());
  // The caches stay usable: the next run completes.
  plan.stream_sink = nullptr;
  EXPECT_NO_THROW(run_standard_path(chain, source, plan, false));
}

}  // namespace
}  // namespace velmorin
