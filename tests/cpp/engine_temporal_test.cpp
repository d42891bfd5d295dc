/*
 * Tests the temporal engine. temporal_chunk_rows sizes a chunk in whole source blocks within the
 * host and device budgets, and temporal_params validates scene indexes and time values and centres
 * the trend's times. reduce_stack then reduces a three-scene stack chunk by chunk into the memory
 * sink, reusing one TemporalBufferCache across runs until release_temporal_buffers empties it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/temporal_engine.h"
#include "geotiff_fixtures.h"
#include "kernels/temporal.h"

namespace velmorin {
namespace {

// The "one block at least" host budget is 8 × 4,000 × 256 = 8,192,000 bytes. The 16-row case gets
// 992 = 62 × 16 rows rather than all 1,000.
TEST(TemporalChunkRows, WholeBlocksWithinBothBudgets) {
  struct Case {
    const char* name;
    std::uint64_t host, device;
    std::int32_t scenes, width, height, block;
    std::int32_t rows;
  } cases[] = {
      // 0.6e9 / (9 * 4,000) / 2 = 8,333 rows: 32 blocks.
      {"host bound", 1000000000, 1ull << 40, 3, 1000, 10000, 256, 8192},
      // 0.85 * 1e8 / (3 * 4,000) = 7,083 rows: 27 blocks.
      {"device bound", 1000000000, 100000000, 3, 1000, 10000, 256, 6912},
      {"shorter than a block", 1ull << 40, 1ull << 40, 3, 1000, 100, 256, 100},
      {"whole blocks", 1ull << 40, 1ull << 40, 3, 1000, 1000, 16, 992},
      // The shares allow 68 rows; one block's buffers fit the budget itself.
      {"one block at least", 8ull * 4000 * 256, 1ull << 40, 3, 1000, 10000, 256, 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temporal_chunk_rows({c.host, c.device, c.scenes, c.width, c.height, c.block}), c.rows)
        << c.name;
  }
}

TEST(TemporalChunkRows, RefusesWhenOneBlockDoesNotFit) {
  const auto message = [](const TemporalChunkSizing& s) {
    try {
      temporal_chunk_rows(s);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // One byte below the one-block need. Both figures round down to MB: 8,192,000 bytes reads as 7
  // MB, and the device's 3,072,000 bytes as 2 MB.
  EXPECT_EQ(message({8ull * 4000 * 256 - 1, 1ull << 40, 3, 1000, 10000, 256}),
            "MemoryError: one chunk of 256 rows (one block of the source) requires 7 MB but only "
            "7 MB of host memory is available for the run.");
  EXPECT_EQ(message({1ull << 40, 3ull * 4000 * 256 - 1, 3, 1000, 10000, 256}),
            "MemoryError: one chunk of 256 rows (one block of the source) requires 2 MB but only "
            "2 MB of device memory is available for the run.");
}

// Indexes are checked only for the operations that use them. The trend needs exactly one time
// value per scene.
TEST(TemporalParams, SceneIndexesAndTimeValues) {
  struct Case {
    std::int32_t op, t0, t1;
    std::vector<float> times;
    const char* error;  // null: accepted
  } cases[] = {
      {kTemporalDiff, 5, -1, {}, "temporal: t0=5 is outside the stack of 3 scenes"},
      {kTemporalAnomalyMean, -1, -1, {}, "temporal: t0=-1 is outside the stack of 3 scenes"},
      {kTemporalRatio, 0, 3, {}, "temporal: t1=3 is outside the stack of 3 scenes"},
      {kTemporalAnomalyMean, 0, 7, {}, nullptr},  // t1 unused
      {kTemporalMean, 9, 9, {}, nullptr},         // neither index used
      {kTemporalTrend, 0, -1, {1, 2}, "temporal: 2 time values for 3 scenes"},
      {kTemporalTrend, 0, -1, {1, 2, 3, 4}, "temporal: 4 time values for 3 scenes"},
      {kTemporalTrend, 0, -1, {2000, 2005, 2020}, nullptr},
  };
  for (const Case& c : cases) {
    if (c.error) {
      try {
        temporal_params(c.op, c.t0, c.t1, c.times, 3);
        ADD_FAILURE() << "no error for " << c.error;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_NO_THROW(temporal_params(c.op, c.t0, c.t1, c.times, 3)) << c.op;
    }
  }
  // Any negative t1 is the last scene.
  EXPECT_EQ(temporal_params(kTemporalDiff, 0, -1, {}, 3).t1, 2);
  EXPECT_EQ(temporal_params(kTemporalDiff, 0, -5, {}, 3).t1, 2);
}

// Default times 0, 1, 2 centre to −1, 0, 1. Equal times or a single scene give a zero denominator,
// and operations other than the trend get 1.
TEST(TemporalParams, TheTrendTakesCentredTimes) {
  const TemporalParams steps = temporal_params(kTemporalTrend, 0, -1, {}, 3);
  EXPECT_EQ(steps.time_values, (std::vector<float>{-1, 0, 1}));
  EXPECT_EQ(steps.trend_denominator, 6.0f);  // 3 * 2 - 0
  EXPECT_EQ(temporal_params(kTemporalTrend, 0, -1, {1, 1, 1}, 3).trend_denominator, 0.0f);
  EXPECT_EQ(temporal_params(kTemporalTrend, 0, -1, {}, 1).trend_denominator, 0.0f);
  // Years keep their denominator: 21 * sum(c^2) for c = -10 .. 10.
  std::vector<float> years;
  for (int y = 2000; y <= 2020; ++y) years.push_back(static_cast<float>(y));
  EXPECT_EQ(temporal_params(kTemporalTrend, 0, -1, years, 21).trend_denominator, 21.0f * 770.0f);
  EXPECT_EQ(temporal_params(kTemporalMean, 0, -1, {}, 3).trend_denominator, 1.0f);
}

// Three scenes of 16-row blocks, scene 1 with a nodata value.
struct TemporalStack : ::testing::Test {
  // 75 rows of 16-row blocks leave a last block of 11 rows. Width 37 matches no block size.
  static constexpr int kWidth = 37, kHeight = 75;
  static constexpr float kNodata = -1.0f;
  std::vector<RasterInfo> scenes;
  std::vector<std::vector<float>> values;
  ExecutionPlan plan;

  void SetUp() override {
    for (int k = 0; k < 3; ++k) {
      const std::string path = testing::write_geotiff(
          {"scene" + std::to_string(k) + ".tif", kWidth, kHeight, 1, {"BLOCKYSIZE=16"}, {}, ""});
      std::vector<float> v(kWidth * kHeight);
      // Each scene has its own pattern. In scene 1, every 13th value is then replaced by nodata.
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * (k + 3)) % 101);
      if (k == 1) {
        for (std::size_t i = 0; i < v.size(); i += 13) v[i] = kNodata;
      }
      testing::write_band(path, 1, v, k == 1 ? std::optional<double>(kNodata) : std::nullopt);
      scenes.push_back(read_raster_info(path));
      values.push_back(v);
      plan.scene_paths.push_back(path);
    }
    plan.scene_count = 3;
    plan.has_temporal = true;
    // A maximum over all three scenes, so t0 and t1 play no part.
    plan.temporal = temporal_params(kTemporalMax, 0, -1, {}, 3);
  }
};

TEST_F(TemporalStack, EveryChunkSizeFillsEveryRowOnceWithNodataLeftOut) {
  std::vector<float> expected(kWidth * kHeight);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Nodata in scene 1 becomes −1e30, so it never wins the maximum and the result falls back to
    // the other scenes.
    const float middle = values[1][i] == kNodata ? -1e30f : values[1][i];
    expected[i] = std::max({values[0][i], middle, values[2][i]});
  }
  TemporalBufferCache cache;
  // Chunk heights of one block, two blocks, and the whole raster. With 32 rows, 75 splits into 32,
  // 32 and 11.
  for (std::int32_t rows : {16, 32, kHeight}) {
    // Prefilled with −7, so any row the sink never writes shows up as a mismatch.
    std::vector<float> out(kWidth * kHeight, -7.0f);
    std::vector<int> written(kHeight, 0);
    plan.memory_sink = [&](int cols, int n, float* data, int row0) {
      ASSERT_EQ(cols, kWidth);
      for (int r = row0; r < row0 + n; ++r) written[r]++;
      std::copy(data, data + cols * n, out.begin() + row0 * cols);
    };
    reduce_stack(cache, scenes, plan, rows);
    EXPECT_EQ(written, std::vector<int>(kHeight, 1)) << rows;
    EXPECT_EQ(out, expected) << rows;
  }
  // Releasing marks the cache invalid and empties its read sets.
  release_temporal_buffers(cache);
  EXPECT_FALSE(cache.valid);
  EXPECT_TRUE(cache.read_sets[0].empty());
}

TEST_F(TemporalStack, AMissingSceneIsNamed) {
  plan.scene_paths[2] = testing::fixture_path("missing_scene.tif");
  TemporalBufferCache cache;
  try {
    // Scene 2 cannot be opened, so the error must name its path. The cache built for scenes 0 and
    // 1 stays valid.
    reduce_stack(cache, scenes, plan, 16);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open scene: " + plan.scene_paths[2]);
  }
  // The cache stays valid for the next run.
  EXPECT_TRUE(cache.valid);
  release_temporal_buffers(cache);
}

// Scene 0 is described afresh when the run starts, so a first scene removed
// since the stack was opened fails as its description does.
TEST_F(TemporalStack, AFirstSceneGoneSinceTheStackWasOpenedCannotBeDescribed) {
  // Fails with the description's "Cannot open:" message rather than the reader's "Cannot open
  // scene:", since scene 0 is described before any reading.
  plan.scene_paths[0] = testing::fixture_path("missing_first_scene.tif");
  try {
    run_engine_temporal(scenes, plan);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open: " + plan.scene_paths[0]);
  }
}

}  // namespace
}  // namespace velmorin
