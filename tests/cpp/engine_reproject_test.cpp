/*
 * Tests for the reproject engine, covering chunk sizing, warp block planning, warp context setup
 * and reuse of the reproject pool across runs. reproject_chunk_layout turns host and device
 * budgets into rows, workers and window size per chunk. The warp tests build a WarpContext with
 * make_warp_context, split target chunks into blocks with plan_warp_blocks, and compare each
 * block's interpolated grid against the exact transformation from to_source. The fixture writes a
 * small GeoTIFF, runs run_engine_reproject, and then inspects the caches that a RunWorkspace
 * exposes afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reproject_engine.h"
#include "engine/run_workspace.h"
#include "engine/standard_path.h"
#include "engine/warp_blocks.h"
#include "engine/warp_context.h"
#include "geotiff_fixtures.h"
#include "kernels/warp_math.h"
#include "model/chain.h"
#include "model/raster_info.h"

namespace velmorin {
namespace {

// 2^50 bytes, a budget no case comes near, so that side never limits the layout. The refusal
// message below prints it as 2^50 / 2^20 = 1073741824 MB.
constexpr std::uint64_t kAmple = 1ull << 50;

// 1,000 x 1,000 source of 256-pixel blocks onto a 1,000-column target at
// scale 1: every window is the whole source, 4 MB a band.
ReprojectChunkSizing sizing(std::uint64_t host, std::uint64_t device, std::int32_t target_height) {
  // Only the two budgets and the target height vary; the rest fixes the geometry described above
  // for every case that calls this helper.
  return {host, device, 4, 1, 1000, 1000, 256, 256, 1000, target_height, 512, 1.0, 1.0};
}

TEST(ReprojectChunkLayout, FollowsTheSizingRules) {
  // Bytes of one worker at 512 rows: the window, and the output plane
  // (host) or the warped plane (device).
  constexpr std::uint64_t kWindow = 4'000'000, kPlane512 = 2'048'000;
  struct Case {
    const char* name;
    ReprojectChunkSizing sizing;
    ReprojectChunkLayout layout;
  };
  // Each expected layout gives rows, workers, window width, window height and chunk count, in the
  // order the loop compares them. For example, 3,000 rows at 512 per chunk need ceil(5.86) = 6
  // chunks, and 700 rows need 2.
  const Case cases[] = {
      {"shorter than two blocks: chunks of one block", sizing(kAmple, kAmple, 700), {512, 4, 1000, 1000, 2}},
      {"two blocks exactly", sizing(kAmple, kAmple, 1024), {1024, 4, 1000, 1000, 1}},
      {"3,000 rows: 2,560 fits, 3,072 exceeds the height",
       sizing(kAmple, kAmple, 3000),
       {2560, 4, 1000, 1000, 2}},
      // 1,000 x 0.5 x 1.5 + 2 x 256 + 128 columns; 2,560 x 2 x 1.5 + 640
      // rows would exceed the source.
      {"the window follows the scale",
       {kAmple, kAmple, 4, 2, 5000, 5000, 256, 256, 1000, 3000, 512, 0.5, 2.0},
       {2560, 4, 1390, 5000, 2}},
      {"host budget for two workers of one block",
       sizing(5 * (kWindow + kPlane512) / 2, kAmple, 3000),
       {512, 2, 1000, 1000, 6}},
      {"windows shrink to the device memory the planes leave",
       sizing(kAmple, 4 * (kPlane512 + kWindow / 4), 3000),
       {512, 4, 500, 500, 6}},
      {"one worker with the window the host budget leaves",
       sizing(kPlane512 + 40'000, kAmple, 3000),
       {512, 1, 100, 100, 6}},
      {"a clip's span rows count on the host",
       {5 * (kWindow + kPlane512 + 8196 * 512) / 2, kAmple, 4, 1, 1000, 1000, 256, 256, 1000, 3000, 512, 1.0,
        1.0, true},
       {512, 2, 1000, 1000, 6}},
  };
  for (const Case& c : cases) {
    // Each field is checked separately, so a failure names the field and the case.
    const ReprojectChunkLayout layout = reproject_chunk_layout(c.sizing);
    EXPECT_EQ(layout.rows, c.layout.rows) << c.name;
    EXPECT_EQ(layout.workers, c.layout.workers) << c.name;
    EXPECT_EQ(layout.window_width, c.layout.window_width) << c.name;
    EXPECT_EQ(layout.window_height, c.layout.window_height) << c.name;
    EXPECT_EQ(layout.count, c.layout.count) << c.name;
  }
}

// The host budget equals exactly kPlane512, leaving no room for a window. The message prints sizes
// in MB rounded down, so 2,048,000 bytes reads as 1 MB on both sides.
TEST(ReprojectChunkLayout, RefusesARunWhoseSingleWorkerDoesNotFit) {
  try {
    reproject_chunk_layout(sizing(2'048'000, kAmple, 3000));  // the output plane alone
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        e.what(),
        "MemoryError: one chunk of 512 rows of the 1000-column target requires 1 MB of device memory "
        "and 1 MB of host memory but only 1073741824 MB and 1 MB are available for the run.");
  }
}

// Every caller passes six geotransform coefficients, copied in order. The CRS string is turned
// into WKT by the fixture helper.
RasterInfo grid(int width, int height, std::vector<double> geotransform, const char* crs) {
  RasterInfo info;
  info.width = width;
  info.height = height;
  std::copy(geotransform.begin(), geotransform.end(), info.geotransform);
  info.wkt = testing::wkt_of(crs);
  return info;
}

struct Position {
  double x;
  double y;
};

// Where the kernel samples pixel (bx, by) of a block, from the grids the
// engine hands it (for a window at the source's origin).
Position kernel_position(const PlannedBlock& p, int bx, int by) {
  // An empty window argument keeps the grid in source pixel coordinates. warp_axis then locates
  // the pixel between grid points along each block dimension before the grid is interpolated.
  float gx[kWarpGridPoints], gy[kWarpGridPoints];
  window_grids(p, {}, gx, gy);
  const WarpAxis ax = warp_axis(bx, p.block.width), ay = warp_axis(by, p.block.height);
  return {warp_interpolate(gx, ax, ay), warp_interpolate(gy, ax, ay)};
}

bool outside(Position p, const RasterInfo& source) {
  // Written as a negation so that NaN coordinates, which fail every comparison, count as outside.
  return !(p.x >= 0 && p.y >= 0 && p.x < source.width && p.y < source.height);
}

struct MappingCase {
  const char* name;
  RasterInfo source;
  RasterInfo target;
  bool one_grid;  // regional: a single grid per chunk is exact enough
};

// Every target pixel of every chunk, against the exact transformation: the
// position the kernel samples lies within the bound (plus float rounding),
// or both positions lie outside the source.
TEST(WarpBlocks, EveryPixelCentreIsWithinTheErrorBound) {
  // The regional and identity cases need one grid per chunk. The orthographic limb, the pole and
  // the longitude wrap bend the mapping enough to need more than one.
  const MappingCase cases[] = {
      {"regional UTM to geographic", grid(1000, 1000, {500000, 30, 0, 4100000, 0, -30}, "EPSG:32633"),
       grid(1100, 900, {14.99, 0.0003, 0, 37.05, 0, -0.0003}, "EPSG:4326"), true},
      {"identity", grid(700, 600, {500000, 30, 0, 4100000, 0, -30}, "EPSG:32633"),
       grid(700, 600, {500000, 30, 0, 4100000, 0, -30}, "EPSG:32633"), true},
      {"orthographic limb of a global grid", grid(720, 360, {-180, 0.5, 0, 90, 0, -0.5}, "EPSG:4326"),
       grid(300, 300, {-6.5e6, 43333.3, 0, 6.5e6, 0, -43333.3},
            "+proj=ortho +lat_0=40 +lon_0=20 +datum=WGS84"),
       false},
      {"polar stereographic around the pole", grid(720, 80, {-180, 0.5, 0, 90, 0, -0.5}, "EPSG:4326"),
       grid(400, 400, {-4e6, 20000, 0, 4e6, 0, -20000}, "EPSG:3413"), false},
      {"0 to 360 longitudes onto -180 to 180", grid(720, 360, {0, 0.5, 0, 90, 0, -0.5}, "EPSG:4326"),
       grid(400, 200, {-180, 0.9, 0, 90, 0, -0.9}, "EPSG:4326"), false},
  };
  for (const MappingCase& c : cases) {
    WarpContext context = make_warp_context(c.source, c.target);
    const int rows = 128;
    std::size_t blocks_seen = 0, chunks = 0;
    // The chunks are 128 rows, with a shorter last one. For a 900-row target, seven full chunks
    // cover 896 rows and an eighth covers n = 4.
    for (int row0 = 0; row0 < c.target.height; row0 += rows, ++chunks) {
      const int n = std::min(rows, c.target.height - row0);
      const std::vector<PlannedBlock> blocks = plan_warp_blocks(
          context, {c.target.width, row0, n}, {c.source.width, c.source.height, 1 << 20, 1 << 20});
      blocks_seen += blocks.size();
      // One counter per chunk pixel. Each must end at exactly 1, so blocks neither overlap nor
      // leave gaps.
      std::vector<int> covered(static_cast<std::size_t>(c.target.width) * n, 0);
      for (const PlannedBlock& p : blocks) {
        for (int by = 0; by < p.block.height; ++by) {
          std::vector<double> ex(p.block.width), ey(p.block.width);
          for (int bx = 0; bx < p.block.width; ++bx) {
            // These are pixel centres. Block rows are relative to the chunk, so row0 is added to
            // reach target rows.
            ex[bx] = p.block.col0 + bx + 0.5;
            ey[bx] = row0 + p.block.row0 + by + 0.5;
          }
          // Transforms in place to source pixel coordinates. A NaN marks a target pixel with no
          // source position.
          context.to_source(ex.size(), ex.data(), ey.data());
          for (int bx = 0; bx < p.block.width; ++bx) {
            covered[static_cast<std::size_t>(p.block.row0 + by) * c.target.width + p.block.col0 + bx]++;
            const Position k = kernel_position(p, bx, by);
            // Where the exact transformation fails, the kernel must sample outside the source
            // rather than invent a position.
            if (std::isnan(ex[bx])) {
              ASSERT_TRUE(outside(k, c.source))
                  << c.name << " pixel " << p.block.col0 + bx << ", " << row0 + by;
              continue;
            }
            const Position e{ex[bx], ey[bx]};
            // Both positions outside means neither samples anything, so their difference does not
            // matter. The exact position must lie at least kMaxGridError beyond the edge, so that
            // pixels near the edge are still checked.
            const double far = kMaxGridError;
            const bool both_outside =
                outside(k, c.source) &&
                (e.x < -far || e.y < -far || e.x >= c.source.width + far || e.y >= c.source.height + far);
            if (both_outside) continue;
            const double slack = 1e-3;  // the grids' float rounding
            ASSERT_LE(std::abs(k.x - e.x), kMaxGridError + slack)
                << c.name << " pixel " << p.block.col0 + bx << ", " << row0 + p.block.row0 + by;
            ASSERT_LE(std::abs(k.y - e.y), kMaxGridError + slack)
                << c.name << " pixel " << p.block.col0 + bx << ", " << row0 + p.block.row0 + by;
          }
        }
      }
      for (int v : covered) ASSERT_EQ(v, 1) << c.name << ": blocks must tile the chunk";
    }
    // Counted over the whole target. Regional cases must plan exactly one block per chunk, and the
    // others must split at least one chunk.
    if (c.one_grid) {
      EXPECT_EQ(blocks_seen, chunks) << c.name;
    } else {
      EXPECT_GT(blocks_seen, chunks) << c.name;
    }
  }
}

// Target chunk rows 10 to 41 on a 100-column grid. The expected x values step 99/31 from 0.5 to
// 99.5 and y advances one row per grid point, which assumes kWarpGridSize is 32.
TEST(WarpBlocks, IdentityGridHoldsTheSourcePixelCentres) {
  const RasterInfo g = grid(100, 50, {500000, 30, 0, 4100000, 0, -30}, "EPSG:32633");
  WarpContext context = make_warp_context(g, g);
  const std::vector<PlannedBlock> blocks = plan_warp_blocks(context, {100, 10, 32}, {100, 50, 100, 50});
  ASSERT_EQ(blocks.size(), 1u);
  for (int j = 0; j < kWarpGridSize; ++j) {
    for (int i = 0; i < kWarpGridSize; ++i) {
      EXPECT_NEAR(blocks[0].x[j * kWarpGridSize + i], i * 99.0 / 31 + 0.5, 1e-6);
      EXPECT_NEAR(blocks[0].y[j * kWarpGridSize + i], 10 + j + 0.5, 1e-6);
    }
  }
  // Margins of two pixels, clamped to the source.
  EXPECT_EQ(blocks[0].footprint.x0, 0);
  EXPECT_EQ(blocks[0].footprint.x1, 99);
  EXPECT_EQ(blocks[0].footprint.y0, 8);
  EXPECT_EQ(blocks[0].footprint.y1, 44);
}

// A 200-pixel target at 2 m spans the 400-pixel source at 1 m. The footprint limits of 120 by 90
// therefore force more than one block.
TEST(WarpBlocks, FootprintsFitTheWindowLimit) {
  // Half resolution: a chunk's footprint is twice its size.
  const RasterInfo source = grid(400, 400, {0, 1, 0, 400, 0, -1}, "EPSG:32633");
  const RasterInfo target = grid(200, 200, {0, 2, 0, 400, 0, -2}, "EPSG:32633");
  WarpContext context = make_warp_context(source, target);
  const std::vector<PlannedBlock> blocks = plan_warp_blocks(context, {200, 0, 200}, {400, 400, 120, 90});
  EXPECT_GT(blocks.size(), 1u);
  for (const PlannedBlock& p : blocks) {
    EXPECT_LE(p.footprint.width(), 120);
    EXPECT_LE(p.footprint.height(), 90);
  }
}

TEST(WarpContext, RefusesASingularSourceGeotransform) {
  const RasterInfo target = grid(10, 10, {500000, 30, 0, 4100000, 0, -30}, "EPSG:32633");
  // The linear part [[30, 30], [30, 30]] has determinant 30 × 30 − 30 × 30 = 0.
  const RasterInfo singular = grid(10, 10, {500000, 30, 30, 4100000, 30, 30}, "EPSG:32633");
  try {
    make_warp_context(singular, target);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "reproject: the source's geotransform cannot be inverted");
  }
}

// The expected scale is target resolution over source resolution: 1 gives 1 and 3 gives 3. A ratio
// of 1,000 and a ratio of 0 fall back to 1.
TEST(WarpContext, ScaleEstimatesOutsideTheirRangeAreOne) {
  const RasterInfo source = grid(100, 100, {0, 1, 0, 100, 0, -1}, "EPSG:32633");
  struct Case {
    const char* name;
    double target_res;
    double expected;
  };
  const Case cases[] = {
      {"same grid", 1, 1.0}, {"a third", 3, 3.0}, {"1,000 source pixels", 1000, 1.0}, {"zero", 0, 1.0}};
  for (const Case& c : cases) {
    const RasterInfo target = grid(10, 10, {0, c.target_res, 0, 100, 0, -c.target_res}, "EPSG:32633");
    WarpContext context = make_warp_context(source, target);
    const WarpScale scale = estimate_warp_scale(context, target);
    EXPECT_NEAR(scale.x, c.expected, 1e-9) << c.name;
    EXPECT_NEAR(scale.y, c.expected, 1e-9) << c.name;
  }
}


// A 64 x 64 UTM source reprojected onto grids of its own CRS.
struct ReprojectRunFixture : ::testing::Test {
  // A 64 × 64 one-band UTM raster of 30 m pixels, whose top-left corner is at (500000, 4100000).
  Chain chain{testing::write_geotiff(
      {"reproject_pool.tif", 64, 64, 1, {}, {500000, 30, 0, 4100000, 0, -30}, "EPSG:32633"})};
  RasterInfo source = read_raster_info(chain.path);

  // Onto a width x height grid of 30 m pixels at the source's origin.
  std::shared_ptr<Chain> onto(int width, int height, const char* resampling) const {
    // The bounds span from the origin across width and down height pixels of 30 m. For example,
    // 100 × 100 gives 500000 to 503000 and 4097000 to 4100000.
    return chain.reproject("EPSG:32633", 30, 30, resampling, -9999, 500000, 4100000 - 30.0 * height,
                           500000 + 30.0 * width, 4100000);
  }
  void run(const std::shared_ptr<Chain>& built) {
    ExecutionPlan plan = build_execution_plan(built->ops, source);
    run_engine_reproject(chain, source, plan, false);
  }
};

// A fresh RunWorkspace sees the pool the previous run left, so the caches outlive each workspace
// object. The pool is kept only when resampling, chunk shape and span rows all match the last run.
TEST_F(ReprojectRunFixture, ThePoolIsReusedExactlyWhileItsShapeHolds) {
  const std::string clip =
      R"({"type":"Polygon","coordinates":[[[500000,4100000],[501000,4100000],[501000,4099000],)"
      R"([500000,4099000],[500000,4100000]]]})";
  struct Case {
    const char* name;
    std::shared_ptr<Chain> chain;
    bool reused;
  };
  const Case cases[] = {
      {"first run", onto(100, 100, "bilinear")->algebra("B1"), false},
      {"same shape", onto(100, 100, "bilinear")->algebra("B1 * 2"), true},
      {"other resampling", onto(100, 100, "nearest")->algebra("B1"), false},
      {"clipped, 2,000 x 512", onto(2000, 512, "nearest")->algebra("B1")->clip(clip), false},
      // The same pixels per chunk, but twice the span rows.
      {"clipped, 1,000 x 1,024", onto(1000, 1024, "nearest")->algebra("B1")->clip(clip), false},
      {"clipped, 1,000 x 1,024 again", onto(1000, 1024, "nearest")->algebra("B1")->clip(clip), true},
  };
  for (const Case& c : cases) {
    run(c.chain);
    RunWorkspace workspace;
    ASSERT_FALSE(workspace.caches().reproject_pool.empty()) << c.name;
    // A marker that a rebuild drops: each fill sizes the list to the bands.
    std::vector<float*>& planes = workspace.caches().reproject_pool[0].window_planes;
    EXPECT_EQ(planes.size(), c.reused ? 2u : 1u) << c.name;
    planes.resize(2);
  }
  // Running the standard path afterwards must empty the pool and reset its key to the default
  // value.
  ExecutionPlan standard = build_execution_plan(chain.algebra("B1")->ops, source);
  run_standard_path(chain, source, standard, false);
  RunWorkspace workspace;
  EXPECT_TRUE(workspace.caches().reproject_pool.empty());
  EXPECT_EQ(workspace.caches().reproject_key, ReprojectPoolKey{});
}

}  // namespace
}  // namespace velmorin
