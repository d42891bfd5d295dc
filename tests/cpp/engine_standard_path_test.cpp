/*
 * Runs the standard chunked path over a tall two-band source of 16-row strips, which gives far
 * more chunks than workers. One test checks that each row reaches the memory sink once and that
 * every value equals 3 after B2 + 3. The other hands the run to the shared check that the first
 * sink failure ends the run and leaves the caches usable.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "engine/raster_result.h"
#include "engine/standard_path.h"
#include "engine_run_test_support.h"
#include "geotiff_fixtures.h"
#include "model/chain.h"

namespace velmorin {
namespace {

// 4,096 rows of 16-row strips: many more chunks than workers.
std::string tall_source() {
  // The static local writes the fixture once per process and shares it between both tests.
  static const std::string path = testing::write_geotiff(
      {"tall.tif", 64, 4096, 2, {"BLOCKYSIZE=16"}, {0, 1, 0, 0, 0, -1}, ""});
  return path;
}

TEST(StandardPath, EveryRowReachesTheSinkOnceWithTheProgramApplied) {
  Chain chain(tall_source());
  const RasterInfo source = read_raster_info(chain.path);
  ExecutionPlan plan = build_execution_plan(chain.algebra("B2 + 3")->ops, source);
  // The sink runs on the workers' threads, so the per-row counters and the value flag are atomic.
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
  testing::expect_first_failure_ends_the_run(plan,
                                              [&] { run_standard_path(chain, source, plan, false); });
}

}  // namespace
}  // namespace velmorin
