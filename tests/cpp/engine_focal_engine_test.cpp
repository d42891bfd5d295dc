#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "engine/focal_engine.h"
#include "engine/run_workspace.h"
#include "engine_run_test_support.h"
#include "geotiff_fixtures.h"

namespace velmorin {
namespace {

constexpr std::uint64_t kAmple = 1ull << 50;

TEST(FocalChunkLayout, Cases) {
  struct Case {
    const char* name;
    FocalChunkSizing sizing;
    std::int32_t rows, workers;
    std::int64_t count;
  };
  const Case cases[] = {
      // About two chunks per worker, whole blocks: 10,000 / 8 = 1,250, up to five blocks.
      {"ample", {kAmple, kAmple, 4, 100, 10000, 256, 2, 1}, 1280, 4, 8},
      {"shorter than a block", {kAmple, kAmple, 4, 100, 100, 256, 2, 1}, 100, 4, 1},
      {"a few workers", {kAmple, kAmple, 2, 100, 1000, 256, 2, 1}, 256, 2, 4},
      // One worker at 16 rows holds 2 x 4,000 x 10 halo bytes + 16 x 4 x 4,000: 336,000
      // bytes; 80 % of 1,250,000 holds two of them, at one block each.
      {"host budget for two workers", {1250000, kAmple, 8, 1000, 1000, 16, 10, 1}, 16, 2, 63},
      // Several bands add their host copy: 16 x 4,000 x (4 + 18) bytes a worker.
      {"host copy of 18 bands", {3750000, kAmple, 8, 1000, 1000, 16, 0, 18}, 16, 2, 63},
      {"one band, same budget", {3750000, kAmple, 8, 1000, 1000, 16, 0, 1}, 16, 8, 63},
      // 18 device planes of 16 x 4,000 bytes: 1,152,000 per worker; 80 % of 4 MB holds two.
      {"device memory for two workers", {kAmple, 4000000, 8, 1000, 1000, 16, 0, 18}, 16, 2, 63},
      // A plane of one row has 2^30 pixels: a launch holds no more than one row.
      {"wider than a launch holds", {kAmple, kAmple, 4, 1 << 30, 10, 10, 2, 1}, 1, 4, 10},
      // Sizes past 32 bits: 40,000 x 200,000 pixels, 12,500 rows a chunk up to 25 blocks.
      {"large", {kAmple, kAmple, 8, 40000, 200000, 512, 10, 9}, 12800, 8, 16},
      // Planes of int32 pixel counts: 10,737 rows of 200,000, down to whole blocks.
      {"pixels of a plane", {kAmple, kAmple, 8, 200000, 200000, 512, 10, 9}, 10240, 8, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkLayout layout = focal_chunk_layout(c.sizing);
    EXPECT_EQ(layout.rows, c.rows);
    EXPECT_EQ(layout.workers, c.workers);
    EXPECT_EQ(layout.count, c.count);
  }
}

TEST(FocalChunkLayout, RefusesWhenOneWorkerDoesNotFit) {
  struct Case {
    FocalChunkSizing sizing;
    const char* message;
  };
  const Case cases[] = {
      // 2 x 400,000 x 20 + 512 x 4 x 400,000 bytes = 796 MiB against 80 % of 500 MiB.
      {{500ull << 20, kAmple, 8, 100000, 100000, 512, 20, 1},
       "MemoryError: one chunk of 512 rows (one block of the source) with its 20 halo rows "
       "requires 796 MB but only 400 MB of host memory is available for the run."},
      // 72 device planes of 512 x 400,000 bytes against 80 % of 8 GiB.
      {{kAmple, 8ull << 30, 8, 100000, 100000, 512, 11, 72},
       "MemoryError: one chunk of 512 rows (one block of the source) with its 11 halo rows "
       "requires 14062 MB but only 6553 MB of device memory is available for the run."},
  };
  for (const Case& c : cases) {
    try {
      focal_chunk_layout(c.sizing);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// 512 rows in 16-row strips: many more chunks than workers.
struct FocalRunFixture : ::testing::Test {
  Chain chain{testing::write_geotiff(
      {"focal_tall.tif", 40, 512, 1, {"BLOCKYSIZE=16"}, {0, 1, 0, 0, 0, -1}, ""})};
  RasterInfo source = read_raster_info(chain.path);
  ExecutionPlan plan_of(const std::shared_ptr<Chain>& built) {
    return build_execution_plan(built->ops, source);
  }
};

TEST_F(FocalRunFixture, EveryRowReachesTheSinkOnceInEveryBand) {
  ExecutionPlan plan =
      plan_of(chain.terrain({"slope", "tpi", "roughness"}, "degrees", 315, 45, "horn"));
  std::vector<std::atomic<int>> rows(512);
  std::atomic<bool> values_ok{true};
  plan.memory_sink = [&](int cols, int n, float* data, int row0) {
    for (int r = row0; r < row0 + n; ++r) rows[r]++;
    for (int i = 0; i < 3 * cols * n; ++i) values_ok = values_ok && data[i] == 0.0f;  // flat
  };
  run_engine_focal(chain, source, plan, false);
  for (int r = 0; r < 512; ++r) ASSERT_EQ(rows[r], 1) << r;
  EXPECT_TRUE(values_ok);
}

TEST_F(FocalRunFixture, SecondRunOfTheSameShapeReusesThePoolAndOtherEnginesReleaseIt) {
  ExecutionPlan plan = plan_of(chain.focal("mean", 2, "square", true));
  run_engine_focal(chain, source, plan, false);
  {
    RunWorkspace workspace;
    ASSERT_FALSE(workspace.caches().focal_pool.empty());
    EXPECT_EQ(workspace.caches().focal_key.halo, 2);
    workspace.caches().focal_pool[0].focal_out_bands = -1;  // a rebuild would reset it
  }
  run_engine_focal(chain, source, plan, false);
  {
    RunWorkspace workspace;
    EXPECT_EQ(workspace.caches().focal_pool[0].focal_out_bands, -1);
  }
  ExecutionPlan other_halo = plan_of(chain.focal("mean", 3, "square", true));
  run_engine_focal(chain, source, other_halo, false);
  {
    RunWorkspace workspace;
    EXPECT_EQ(workspace.caches().focal_pool[0].focal_out_bands, 1);
    EXPECT_EQ(workspace.caches().focal_key.halo, 3);
  }
  ExecutionPlan standard = plan_of(chain.algebra("B1"));
  run_standard_path(chain, source, standard, false);
  RunWorkspace workspace;
  EXPECT_TRUE(workspace.caches().focal_pool.empty());
  EXPECT_TRUE(workspace.caches().focal_second_streams.empty());
  EXPECT_EQ(workspace.caches().focal_key.threads, 0);
}

TEST_F(FocalRunFixture, FirstFailureEndsTheRunAndIsRaisedUnchanged) {
  ExecutionPlan plan = plan_of(chain.texture({}, 3, 8, "average", false, 0, 0));
  testing::expect_first_failure_ends_the_run(plan,
                                              [&] { run_engine_focal(chain, source, plan, false); });
}

}  // namespace
}  // namespace velmorin
