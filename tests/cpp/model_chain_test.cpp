/*
 * Tests the Chain and StackChain builders, which record a pipeline as a list of ChainOp entries.
 * Each builder returns a new shared pointer holding a copy with one op appended and leaves its
 * receiver unchanged. Invalid names and ranges throw std::runtime_error with the exact messages
 * checked here. Most cases build from kChain, whose file the builders used on it never need.
 * Terrain and StackChain read the GeoTIFFs written by the fixtures, for cell sizes and scene
 * shapes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "model/chain.h"
#include "geotiff_fixtures.h"

namespace velmorin {
namespace {

using testing::GeoTiff;
using testing::write_geotiff;

const Chain kChain("unused.tif");

// Runs a builder and returns its runtime_error message, or "no error" when it returns normally, so
// expected failures compare as plain strings.
template <typename Build>
std::string failure_of(Build build) {
  try {
    build();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(ChainOp, EveryBlockStartsAtItsDefaults) {
  // algebra fills only its own fields; every other block of the op keeps the defaults checked
  // below.
  const ChainOp op = kChain.algebra("B1")->ops.front();
  EXPECT_EQ(op.kind, kAlgebraOp);
  EXPECT_EQ(op.expression, "B1");
  EXPECT_EQ(op.geojson, "");
  EXPECT_EQ(op.reproject.nodata, -9999.0);
  EXPECT_EQ(op.reproject.resampling, kResampleBilinear);
  EXPECT_FALSE(op.reproject.has_extent);
  EXPECT_EQ(op.focal.radius, 1);
  EXPECT_TRUE(op.focal.clamp_border);
  EXPECT_EQ(op.terrain.unit, "degrees");
  EXPECT_EQ(op.terrain.sun_azimuth, 315.0);
  EXPECT_EQ(op.terrain.method, "horn");
  EXPECT_EQ(op.terrain.metric_count, 1);
  EXPECT_EQ(op.texture.window, 11);
  EXPECT_EQ(op.texture.levels, 32);
  EXPECT_EQ(op.texture.out_bands, 18);
  EXPECT_EQ(op.zonal.band, 1);
  EXPECT_EQ(op.temporal.t1, -1);
  EXPECT_EQ(op.temporal.trend_denominator, 1.0f);
}

TEST(Chain, BuildersNeverChangeTheReceiver) {
  const Chain chain("source.tif");
  const auto once = chain.algebra("B1");
  const auto twice = once->clip("{}");
  EXPECT_TRUE(chain.ops.empty());
  ASSERT_EQ(once->ops.size(), 1u);
  EXPECT_EQ(twice->ops.size(), 2u);
  EXPECT_EQ(twice->path, "source.tif");
  EXPECT_EQ(twice->ops[1].kind, kClipOp);
  // A failing builder throws and leaves the receiver with its one op.
  EXPECT_THROW(once->focal("Mean", 1, "square", true), std::runtime_error);
  EXPECT_EQ(once->ops.size(), 1u);
  // with_zonal returns a Chain by value rather than a pointer, and band 0 is stored as given.
  const Chain zonal = once->with_zonal("{}", {"mean"}, 0);
  EXPECT_EQ(zonal.ops.back().kind, kZonalOp);
  EXPECT_EQ(zonal.ops.back().zonal.band, 0);
  EXPECT_EQ(once->ops.size(), 1u);
}

TEST(Chain, FocalCodes) {
  struct Case {
    std::string stat, shape;
    int stat_code, shape_code;
  };
  // Stat and shape names map to fixed codes and must be lower case.
  const Case cases[] = {{"mean", "square", 0, 0},
                        {"median", "circle", 6, 1},
                        {"range", "square", 7, 0},
                        {"variance", "circle", 5, 1}};
  for (const Case& c : cases) {
    const FocalParams focal = kChain.focal(c.stat, 2, c.shape, false)->ops.back().focal;
    EXPECT_EQ(focal.stat, c.stat_code) << c.stat;
    EXPECT_EQ(focal.shape, c.shape_code) << c.shape;
    EXPECT_EQ(focal.radius, 2);
    EXPECT_FALSE(focal.clamp_border);
  }
  EXPECT_EQ(failure_of([] { kChain.focal("Mean", 1, "square", true); }),
            "Unknown focal stat: Mean");
  EXPECT_EQ(failure_of([] { kChain.focal("mean", 1, "disc", true); }), "Unknown focal shape: disc");
  // The stat is checked before the shape, so "mode" with an unknown shape reports the stat.
  EXPECT_EQ(failure_of([] { kChain.focal("mode", 1, "disc", true); }), "Unknown focal stat: mode");
  // The halo of a chunk is the radius: a negative one cannot be served.
  EXPECT_EQ(kChain.focal("mean", 0, "square", true)->ops.back().focal.radius, 0);
  EXPECT_EQ(failure_of([] { kChain.focal("mean", -2, "square", true); }),
            "focal: radius must be 0 or more");
  // The stat is also checked before the radius.
  EXPECT_EQ(failure_of([] { kChain.focal("Mean", -1, "square", true); }),
            "Unknown focal stat: Mean");
}

TEST(Chain, ReprojectResamplingAndExtent) {
  struct Case {
    std::string resampling;
    double te_xmin, te_ymin, te_xmax, te_ymax;
    int code;
    bool has_extent;
    double stored[4];
  };
  // has_extent is set only when te_xmin or te_xmax is nonzero, and NaN counts as nonzero. Without
  // it all four stored bounds are zero, even the ymin 10 and ymax 20 of the second case. Only
  // "nearest" selects nearest neighbour; "cubic" and "Nearest" fall back to bilinear.
  const Case cases[] = {
      {"nearest", 0, 0, 0, 0, 0, false, {0, 0, 0, 0}},
      {"bilinear", 0, 10, 0, 20, 1, false, {0, 0, 0, 0}},
      {"cubic", -1, 0, 0, 0, 1, true, {-1, 0, 0, 0}},
      {"Nearest", 0, 5, 7, 9, 1, true, {0, 5, 7, 9}},
      {"bilinear", NAN, 1, 0, 2, 1, true, {NAN, 1, 0, 2}},
  };
  for (const Case& c : cases) {
    const ReprojectParams p = kChain
                                  .reproject("EPSG:4326", 30, -5, c.resampling, 0, c.te_xmin,
                                             c.te_ymin, c.te_xmax, c.te_ymax)
                                  ->ops.back()
                                  .reproject;
    SCOPED_TRACE(c.resampling);
    EXPECT_EQ(p.resampling, c.code);
    EXPECT_EQ(p.has_extent, c.has_extent);
    const double stored[4] = {p.te_xmin, p.te_ymin, p.te_xmax, p.te_ymax};
    for (int i = 0; i < 4; ++i) {
      if (std::isnan(c.stored[i]))
        EXPECT_TRUE(std::isnan(stored[i]));
      else
        EXPECT_EQ(stored[i], c.stored[i]) << i;
    }
    EXPECT_EQ(p.target_crs, "EPSG:4326");
    EXPECT_EQ(p.res_x, 30);
    EXPECT_EQ(p.res_y, -5);
    // Resolution, a negative res_y and nodata are stored as given.
    EXPECT_EQ(p.nodata, 0);
  }
}

TEST(Chain, TextureParameters) {
  struct Case {
    int window;
    std::string mode;
    float val_min, val_max;
    int stored_window, out_bands;
    bool average, auto_range;
  };
  // Only the exact mode "separate" gives 72 bands, four times the 18 of "average" or any other
  // mode. auto_range is set when val_min equals val_max, so NaN bounds, which never compare equal,
  // leave it off.
  const Case cases[] = {
      {11, "average", 0, 0, 11, 18, true, true},
      {1, "separate", 5, 5, 1, 72, false, true},
      {3, "Separate", 0, 1, 3, 18, true, false},
      {7, "", NAN, NAN, 7, 18, true, false},
  };
  for (const Case& c : cases) {
    const TextureParams t =
        kChain.texture({}, c.window, 16, c.mode, true, c.val_min, c.val_max)->ops.back().texture;
    SCOPED_TRACE(c.window);
    EXPECT_EQ(t.window, c.stored_window);
    EXPECT_EQ(t.out_bands, c.out_bands);
    EXPECT_EQ(t.average_directions, c.average);
    EXPECT_EQ(t.auto_range, c.auto_range);
    EXPECT_EQ(t.levels, 16);
    EXPECT_TRUE(t.log_scale);
    EXPECT_EQ(t.features,
              std::vector<std::string>(kGlcmFeatureNames.begin(), kGlcmFeatureNames.end()));
  }
  // A given feature list is kept as is, duplicates included; an empty list stands for every entry
  // of kGlcmFeatureNames.
  EXPECT_EQ(kChain.texture({"entropy", "asm", "asm"}, 11, 32, "", false, 0, 0)
                ->ops.back()
                .texture.features,
            (std::vector<std::string>{"entropy", "asm", "asm"}));
  // The first unknown name in list order is reported.
  EXPECT_EQ(failure_of([] {
              kChain.texture({"asm", "energy", "x"}, 11, 32, "", false, 0, 0);
            }),
            "Unknown GLCM feature: energy");
}

TEST(Chain, TextureRefusesWindowsAndLevelsTheKernelCannotServe) {
  struct Case {
    int window, levels;
    std::string failure;
  };
  // A window must be odd and at least 1. 46340² = 2,147,395,600 fits a signed 32-bit int while
  // 46341² does not; 46341 is odd, so only the upper limit fails. Levels run from 1 to 128.
  const Case cases[] = {
      {1, 1, "no error"},
      {11, 128, "no error"},
      {10, 32, "texture: window must be an odd number of 1 or more"},
      {0, 32, "texture: window must be an odd number of 1 or more"},
      {-3, 32, "texture: window must be an odd number of 1 or more"},
      {46341, 32, "texture: window must be at most 46340"},
      {11, 0, "texture: levels must be from 1 to 128"},
      {11, 129, "texture: levels must be from 1 to 128"},
      {11, -5, "texture: levels must be from 1 to 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.window) + " " + std::to_string(c.levels));
    EXPECT_EQ(failure_of([&] { kChain.texture({}, c.window, c.levels, "", false, 0, 0); }),
              c.failure);
  }
}

TEST(Chain, TerrainMetricsAndCellSize) {
  // The three files give a projected 30 m grid, a geographic grid of 0.001° spanning latitude 60
  // down to 59, and a grid with no CRS.
  const std::string projected =
      write_geotiff({"terrain_utm.tif", 8, 8, 1, {}, {0, 30, 0, 0, 0, -30}, "EPSG:32633"});
  const std::string geographic = write_geotiff(
      {"terrain_geo.tif", 4, 1000, 1, {}, {10, 0.001, 0, 60, 0, -0.001}, "EPSG:4326"});
  const std::string bare =
      write_geotiff({"terrain_bare.tif", 8, 8, 1, {}, {0, 2, 0, 0, 0, -3}, ""});
  struct Case {
    std::string path;
    std::vector<std::string> metrics;
    std::vector<std::string> stored;
    unsigned mask;
    int count;
    float cell_x, cell_y;
  };
  // metric_count counts distinct metrics and the mask holds one bit for each, so slope twice gives
  // mask 1 and count 1 while the stored list keeps both; no metrics stores slope. On the
  // geographic grid a cell is 0.001° × 111,320 m = 111.32 m tall and 111.32 × cos(59.5°) ≈ 56.499
  // m wide at the middle latitude. The bare grid takes its sizes from the geotransform with the
  // sign dropped.
  const Case cases[] = {
      {projected, {}, {"slope"}, 1, 1, 30, 30},
      {projected, {"hillshade", "slope"}, {"hillshade", "slope"}, 5, 2, 30, 30},
      {projected, {"slope", "slope"}, {"slope", "slope"}, 1, 1, 30, 30},
      {projected, {"total_curv", "tri", "aspect"}, {"total_curv", "tri", "aspect"}, 266, 3, 30, 30},
      {geographic, {}, {"slope"}, 1, 1, 56.4992f, 111.32f},
      {bare, {}, {"slope"}, 1, 1, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const TerrainParams t =
        Chain(c.path).terrain(c.metrics, "feet", 90, 30, "zt")->ops.back().terrain;
    EXPECT_EQ(t.metrics, c.stored);
    EXPECT_EQ(t.metric_mask, c.mask);
    EXPECT_EQ(t.metric_count, c.count);
    EXPECT_NEAR(t.cell_x, c.cell_x, 1e-4);
    EXPECT_NEAR(t.cell_y, c.cell_y, 1e-4);
    // Unit and method are stored as given, even "feet", which slope_unit_code treats as degrees.
    EXPECT_EQ(t.unit, "feet");
    EXPECT_EQ(t.method, "zt");
    EXPECT_EQ(t.sun_azimuth, 90);
    EXPECT_EQ(t.sun_altitude, 30);
  }
  EXPECT_EQ(failure_of([&] {
              // Metric names are case-sensitive.
              Chain(projected).terrain({"slope", "Slope"}, "degrees", 315, 45, "horn");
            }),
            "Unknown terrain metric: Slope");
  const std::string missing = testing::fixture_path("no_such.tif");
  // The file is opened before the metrics are checked, so an unknown "Slope" on a missing file
  // reports the file.
  EXPECT_EQ(failure_of([&] { Chain(missing).terrain({"Slope"}, "degrees", 315, 45, "horn"); }),
            "Cannot open: " + missing);
}

TEST(NameCodes, FallBackToDefaults) {
  // Unknown names fall back to a default code instead of throwing.
  EXPECT_EQ(resample_mode_code("nearest"), kResampleNearest);
  EXPECT_EQ(resample_mode_code("cubic"), kResampleBilinear);
  EXPECT_EQ(slope_unit_code("radians"), kSlopeRadians);
  EXPECT_EQ(slope_unit_code("percent"), kSlopePercent);
  EXPECT_EQ(slope_unit_code("feet"), kSlopeDegrees);
  EXPECT_TRUE(uses_zevenbergen_gradient("zevenbergen"));
  EXPECT_FALSE(uses_zevenbergen_gradient("horn"));
}

TEST(StackChain, ReadsEveryScene) {
  const std::string a = write_geotiff({"stack_a.tif", 100, 100, 1});
  // Scenes may differ in band count and CRS; only width and height are compared.
  const std::string b = write_geotiff({"stack_b.tif", 100, 100, 3, {}, {}, "EPSG:4326"});
  const std::string c = write_geotiff({"stack_c.tif", 90, 100, 1});
  const std::string d = write_geotiff({"stack_d.tif", 80, 80, 1});
  const std::string missing = testing::fixture_path("stack_missing.tif");

  const StackChain one({a});
  EXPECT_EQ(one.scenes.size(), 1u);
  const StackChain two({a, b});
  ASSERT_EQ(two.scenes.size(), 2u);
  EXPECT_EQ(two.scenes[1].band_count, 3);
  EXPECT_TRUE(two.ops.empty());

  struct Case {
    std::vector<std::string> files;
    std::string message;
  };
  // A size mismatch names the first differing scene against scene 0. A missing file is reported
  // even though scene 1 already differs in size, so every file is opened before sizes are
  // compared.
  const Case cases[] = {
      {{}, "open_stack: empty file list"},
      {{a, b, c, d},
       "open_stack: scene 2 size (90x100) differs from scene 0 (100x100). Reproject first."},
      {{a, c, b, missing}, "Cannot open: " + missing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { StackChain stack(c.files); }), c.message);
  }
}

TEST(StackChain, BuildersAppendToACopy) {
  const StackChain stack({write_geotiff({"stack_e.tif", 10, 10, 1})});
  const auto algebra = stack.algebra("B1 * 2");
  const auto reprojected = algebra->reproject("EPSG:4326", 1, 1, "nearest", -1);
  EXPECT_TRUE(stack.ops.empty());
  EXPECT_EQ(algebra->ops.size(), 1u);
  ASSERT_EQ(reprojected->ops.size(), 2u);
  // The copy carries the file list and the opened scenes along with the ops.
  EXPECT_EQ(reprojected->files, stack.files);
  EXPECT_EQ(reprojected->scenes.size(), 1u);
  const ReprojectParams p = reprojected->ops[1].reproject;
  EXPECT_EQ(p.resampling, kResampleNearest);
  EXPECT_EQ(p.nodata, -1);
  EXPECT_FALSE(p.has_extent);
}

}  // namespace
}  // namespace velmorin
